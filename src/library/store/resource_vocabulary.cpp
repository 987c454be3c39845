/*
 * Maps loosely written words, file paths and archive metadata to the fixed categories, sections
 * and renderer keys of the library. Words are folded (trimmed, lower-cased, separators removed)
 * and compared whole with short tables. Sections are derived from a record's stored section, then
 * from its renderer field or file, depending on the category. For material files the renderer is
 * sought in a chain of sources that stops at the first answer, from a meta.json near the file down
 * to the file's extension.
 */
#include "library/store/resource_vocabulary.hpp"

#include <zip.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/category_names.hpp"
#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "base/renderer_ids.hpp"
#include "library/store/category_sections.hpp"
#include "library/store/material_files.hpp"
#include "library/store/text_forms.hpp"
#include "preview/files/preview_files.hpp"

namespace vantorel::library {
namespace {

// The largest meta.json entry of a ZIP file that is read.
constexpr std::size_t max_zip_meta_json_bytes = 1'048'576;

std::string trimmed_lowercase(std::string_view text) {
    return base::ascii_lowercase(base::trim_unicode_whitespace(text));
}

std::string without_chars(std::string text, std::string_view removed) {
    // Works byte by byte, so `removed` must hold ASCII characters only. Those never occur inside a
    // multi-byte UTF-8 sequence, which keeps Chinese words intact.
    std::erase_if(text, [removed](char c) { return removed.find(c) != std::string_view::npos; });
    return text;
}

// Trimmed, lower-cased, without spaces, "-" and "_".
std::string section_fold(std::string_view text) { return without_chars(trimmed_lowercase(text), " -_"); }

// Trimmed, lower-cased, without "-", "_" and spaces.
std::string type_word_fold(std::string_view text) { return without_chars(trimmed_lowercase(text), "-_ "); }

// `words` must already be in folded form: an entry with a capital, space, "-" or "_" could never
// equal a folded text.
template <std::size_t N>
bool is_one_of(std::string_view text, const std::array<std::string_view, N>& words) {
    for (const auto word : words) {
        if (text == word) return true;
    }
    return false;
}

// The folder that holds a path: trailing separators do not count, and a path that is a root or
// empty has none.
std::optional<std::filesystem::path> containing_folder(std::filesystem::path path) {
    while (path.has_relative_path() && path.filename().empty()) path = path.parent_path();
    // A lone relative name such as "wood.zip" has an empty parent, which is returned as an empty
    // path and not as none. Callers that need a real folder must test for it, as
    // `library_section_renderer` does.
    if (!path.has_relative_path()) return std::nullopt;
    return path.parent_path();
}

std::optional<std::string> renderer_from_meta_json_file(const std::filesystem::path& folder) {
    auto bytes = base::read_file_bytes(folder / "meta.json");
    // A missing file and one that names no known renderer both give none, so the search goes on to
    // the next source either way.
    if (!bytes) return std::nullopt;
    return renderer_from_meta_json(*bytes);
}

bool is_meta_json_entry_name(std::string name) {
    std::ranges::replace(name, '\\', '/');
    while (name.size() > 1 && name.ends_with('/')) name.pop_back();
    // The name must be a whole path component: "maps\meta.json" matches once its separator is
    // turned, "oldmeta.json" does not. Case counts, so "Meta.json" does not match either.
    return name == "meta.json" || name.ends_with("/meta.json");
}

// The entry's bytes, or none when it cannot be read or holds more than the limit. The size in the
// archive's header is not trusted: at most one byte beyond the limit is ever read.
std::optional<std::string> read_limited_zip_entry(zip_t* archive, zip_uint64_t index) {
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> entry(zip_fopen_index(archive, index, 0), zip_fclose);
    if (!entry) return std::nullopt;
    std::string content;
    std::array<char, 64 * 1024> buffer{};
    while (content.size() <= max_zip_meta_json_bytes) {
        // With full reads, sixteen buffers of 65,536 bytes reach the limit of 1,048,576, and the
        // next read asks for a single byte. If it gets none, the entry is exactly at the limit and
        // is accepted; if it gets one, the size passes the limit, the loop ends and the entry is
        // refused.
        const std::size_t wanted = std::min(buffer.size(), max_zip_meta_json_bytes + 1 - content.size());
        const zip_int64_t read = zip_fread(entry.get(), buffer.data(), wanted);
        if (read < 0) return std::nullopt;
        if (read == 0) return content;
        content.append(buffer.data(), static_cast<std::size_t>(read));
    }
    return std::nullopt;
}

std::optional<std::string> renderer_from_zip_meta_json(const std::filesystem::path& path) {
    int open_error = 0;
    // The archive is only read, so it is released with zip_discard, which closes it without
    // writing anything back.
    std::unique_ptr<zip_t, decltype(&zip_discard)> archive(zip_open(path.c_str(), ZIP_RDONLY, &open_error),
                                                           zip_discard);
    if (!archive) return std::nullopt;
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    // Entries are tried in archive order, whatever their depth. One that cannot be read, is too
    // large or names no known renderer is passed over, and the first that gives a renderer wins.
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* name = zip_get_name(archive.get(), index, 0);
        if (name == nullptr || !is_meta_json_entry_name(name)) continue;
        zip_stat_t info;
        zip_stat_init(&info);
        if (zip_stat_index(archive.get(), index, 0, &info) != 0) continue;
        // Spares unpacking an entry whose stated size is already too large. Where no size is
        // stated, the limit in `read_limited_zip_entry` decides.
        if ((info.valid & ZIP_STAT_SIZE) != 0 && info.size > max_zip_meta_json_bytes) continue;
        const auto content = read_limited_zip_entry(archive.get(), index);
        if (!content) continue;
        if (auto renderer = renderer_from_meta_json(*content)) return renderer;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> parse_model_section(std::string_view text) {
    static constexpr std::array<std::string_view, 3> scene{base::section_scene, "场景模型", "scene"};
    static constexpr std::array<std::string_view, 3> single{base::section_single, "单体模型", "single"};
    // The whole folded text must match: " Scene " becomes "scene" and is found, while "scene 2"
    // becomes "scene2" and gives none.
    const std::string folded = section_fold(text);
    if (is_one_of(folded, scene)) return std::string(base::section_scene);
    if (is_one_of(folded, single)) return std::string(base::section_single);
    return std::nullopt;
}

std::optional<std::string> parse_inspiration_section(std::string_view text) {
    static constexpr std::array<std::string_view, 4> image{base::section_image, "image", "photo", "picture"};
    static constexpr std::array<std::string_view, 4> video{base::section_video, "影片", "video", "movie"};
    const std::string folded = section_fold(text);
    if (is_one_of(folded, image)) return std::string(base::section_image);
    if (is_one_of(folded, video)) return std::string(base::section_video);
    return std::nullopt;
}

std::string inspiration_section_for_file(const std::filesystem::path& path) {
    // Whatever is not recognised as a video counts as an image, so this fallback always has an
    // answer.
    return std::string(preview::is_video_file(path) ? base::section_video : base::section_image);
}

std::string category_for_type_word(std::string_view word, std::string_view fallback) {
    const std::string_view trimmed = base::trim_unicode_whitespace(word);
    if (trimmed.empty()) return std::string(fallback);
    static constexpr std::array<std::string_view, 4> hdr{"hdr", "hdri", "environment", "environments"};
    static constexpr std::array<std::string_view, 4> texture{"image", "images", "texture", "textures"};
    static constexpr std::array<std::string_view, 2> material{"material", "materials"};
    static constexpr std::array<std::string_view, 4> model{"model", "models", "collection", "collections"};
    static constexpr std::array<std::string_view, 3> geometry_node{"nodes", "geometrynode", "geometrynodes"};
    // Example: "Geometry Nodes", "geometry-nodes" and "GEOMETRY_NODES" all fold to "geometrynodes"
    // and give one category.
    const std::string folded = type_word_fold(trimmed);
    if (is_one_of(folded, hdr)) return std::string(base::category_hdr);
    if (is_one_of(folded, texture)) return std::string(base::category_texture);
    if (is_one_of(folded, material)) return std::string(base::category_material);
    if (is_one_of(folded, model)) return std::string(base::category_model);
    if (is_one_of(folded, geometry_node)) return std::string(base::category_geometry_nodes);
    // An unknown word becomes the category itself, trimmed but not folded: " Wood Floor " gives
    // "Wood Floor". The fallback serves only for a blank word.
    return std::string(trimmed);
}

bool is_material_file(const std::filesystem::path& path) {
    std::error_code error;
    // The error code form does not throw: a path that is missing or cannot be examined gives
    // false, as does a folder whose name ends like a material file.
    return std::filesystem::is_regular_file(path, error) && is_material_file_extension(base::lowercase_extension(path));
}

std::string derive_resource_section(const LocalResourceFile& record) {
    // A stored section that is valid for the category wins; the guesses below are made only when
    // normalizing leaves it empty.
    std::string section = normalize_category_section(record.category, record.section);
    if (!section.empty()) return section;
    const std::string_view category = base::trim_unicode_whitespace(record.category);
    // Models and inspiration keep their section word in `renderer`, where
    // `assign_resource_section` puts it, so it is read back from there. A model without a
    // recognised word counts as single.
    if (category == base::category_model)
        return parse_model_section(record.renderer).value_or(std::string(base::section_single));
    if (category == base::category_material) return base::renderer_family_key(resource_renderer_key(record));
    if (category == base::category_inspiration) {
        if (auto word = parse_inspiration_section(record.renderer)) return std::move(*word);
        return inspiration_section_for_file(record.file_path);
    }
    return {};
}

void assign_resource_section(LocalResourceFile& record, std::string_view value) {
    record.section = value;
    // A material's `renderer` names its real renderer and must not be overwritten by a section.
    // Elsewhere the field mirrors the section, except for an empty value or a custom id, which is
    // no section word and leaves the field as it was.
    if (record.category == base::category_material) return;
    if (value.empty() || value.starts_with("custom-")) return;
    record.renderer = value;
}

std::string resource_renderer_key(const LocalResourceFile& record) {
    // Either the asset type or the category is enough to make the record a material. For others
    // the trimmed field is returned as it stands, because it may hold a section word.
    if (base::normalize_resource_kind(record.asset_type, "") != "material" &&
        base::trim_unicode_whitespace(record.category) != base::category_material) {
        return std::string(base::trim_unicode_whitespace(record.renderer));
    }
    // A recognised renderer field settles the matter; the other texts are searched only when it
    // yields nothing, and the key is empty if they yield nothing either.
    if (auto id = base::normalize_renderer_id(record.renderer)) return std::move(*id);
    // Empty parts keep their separators; the renderer name key absorbs the doubled spaces.
    std::string hints = record.datablock;
    for (const std::string* part : {&record.file_type, &record.file_path, &record.title, &record.slug}) {
        hints += ' ';
        hints += *part;
    }
    for (const auto& tag : record.tags) {
        hints += ' ';
        hints += tag;
    }
    return base::normalize_renderer_id(hints).value_or("");
}

std::optional<std::string> renderer_from_meta_json(std::string_view bytes) {
    const auto document = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
    // Malformed input is parsed to a discarded value, which is not an object, so this one test
    // covers both broken JSON and a document of another shape.
    if (!document.is_object()) return std::nullopt;
    const auto renderer = document.find("renderer");
    // The type must be tested before get_ref, which throws when the value is not a string.
    if (renderer == document.end() || !renderer->is_string()) return std::nullopt;
    return base::normalize_renderer_id(renderer->get_ref<const std::string&>());
}

std::expected<std::string, std::string> resolve_material_file_renderer(const std::filesystem::path& path,
                                                                       std::string_view chosen) {
    const std::string extension = base::lowercase_extension(path);
    std::optional<std::string> found;
    if (const auto folder = containing_folder(path)) {
        found = renderer_from_meta_json_file(*folder);
        if (!found) {
            // Looks exactly one level further up: for /lib/pack/maps/a.zip the folders tried are
            // /lib/pack/maps and then /lib/pack.
            if (const auto above = containing_folder(*folder)) found = renderer_from_meta_json_file(*above);
        }
    }
    if (!found && extension == "zip") found = renderer_from_zip_meta_json(path);
    // The whole path is searched, so a renderer named by a parent folder counts as well as one in
    // the file name.
    if (!found) found = base::normalize_renderer_id(path_text(path));
    if (!found) {
        static constexpr std::array<std::string_view, 5> vray_extensions{"mdl", "vrmat", "vismat", "vrscan", "vrscene"};
        if (is_one_of(extension, vray_extensions)) found = "vray";
    }
    std::string renderer = found ? std::move(*found) : std::string(chosen);
    // `chosen` is compared as a family key, so a more specific renderer of the chosen family
    // passes and is returned in its specific form. With an empty `chosen` nothing is refused, and
    // the result may be empty.
    if (!chosen.empty() && base::renderer_family_key(renderer) != chosen) {
        return std::unexpected(std::string(material_renderer_mismatch_message));
    }
    return renderer;
}

std::string library_section_renderer(const std::filesystem::path& path, std::string_view category,
                                     std::string_view section) {
    if (!section.starts_with("custom-")) return normalize_category_section(category, section);
    // The path must lie directly in its category folder: /lib/cat/a.zip leads to /lib, but
    // /lib/cat/sub/a.zip would lead to /lib/cat, where the sections are not looked up for the
    // right library.
    const auto category_dir = containing_folder(path);
    if (!category_dir) return {};
    const auto library_dir = containing_folder(*category_dir);
    if (!library_dir || library_dir->empty()) return {};
    const auto sections = load_resource_sections(*library_dir);
    const auto list = sections.find(std::string(category));
    // A category without sections, like an id that is not in its list, gives an empty renderer and
    // no error.
    if (list == sections.end()) return {};
    for (const auto& entry : list->second) {
        if (entry.id == section) return entry.renderer;
    }
    return {};
}

}  // namespace vantorel::library
