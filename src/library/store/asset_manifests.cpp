/*
 * Turns an asset's JSON manifest into a library record and folds such records into a scanned list.
 * The small readers try alias keys and give an empty text or false when nothing fits, so a sparse
 * manifest still yields a record, filled from the caller's defaults and the manifest's own path.
 * Asset paths named by the manifest are taken over when they lie inside the asset folder and
 * replaced by a default otherwise. The merge then decides whether a record is new or replaces one
 * in the list; no state is kept between calls.
 */
#include "library/store/asset_manifests.hpp"

#include <system_error>

#include <sys/stat.h>

#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "base/path_forms.hpp"
#include "base/resource_kinds.hpp"
#include "library/store/category_placement.hpp"
#include "library/store/file_records.hpp"
#include "library/store/image_folder_scan.hpp"
#include "library/store/import_acceptance.hpp"
#include "library/store/resource_vocabulary.hpp"
#include "library/store/text_forms.hpp"
#include "platform/path_components.hpp"
#include "platform/unicode_text.hpp"
#include "records/json_codec.hpp"

namespace vantorel::library {

namespace {

bool is_existing_file(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

std::uint64_t file_length_or_zero(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return static_cast<std::uint64_t>(info.st_size);
}

// Whether `path` lies inside `folder` once both are resolved as far as they exist; not when
// either cannot be resolved.
bool resolves_inside(const std::filesystem::path& folder, const std::filesystem::path& path) {
    std::error_code error;
    // weakly_canonical resolves the part of a path that exists and keeps the rest as text, so a
    // file that is not there yet can still be judged.
    const auto resolved_folder = std::filesystem::weakly_canonical(folder, error);
    if (error) return false;
    const auto resolved = std::filesystem::weakly_canonical(path.lexically_normal(), error);
    if (error) return false;
    return platform::lies_inside(resolved_folder, resolved);
}

}  // namespace

std::string manifest_text(const nlohmann::json& value, std::initializer_list<std::string_view> keys) {
    if (!value.is_object()) return {};
    for (const auto key : keys) {
        const auto found = value.find(std::string(key));
        // The order of the keys is their priority, and the first string ends the search even when
        // blank: for the keys name and title, {"name": " ", "title": "Oak"} gives an empty text,
        // not Oak.
        if (found != value.end() && found->is_string()) return trimmed(found->get_ref<const std::string&>());
    }
    return {};
}

bool manifest_flag(const nlohmann::json& value, std::string_view first_key, std::string_view second_key) {
    if (!value.is_object()) return false;
    for (const auto key : {first_key, second_key}) {
        const auto found = value.find(std::string(key));
        // Numbers and texts do not count as flags: {"favorite": 1, "isFavorite": true} skips the
        // first key and gives true.
        if (found != value.end() && found->is_boolean()) return found->get<bool>();
    }
    return false;
}

std::filesystem::path manifest_path(const std::filesystem::path& asset_folder, std::string_view text,
                                    const std::filesystem::path& fallback) {
    const std::string value = trimmed(text);
    if (value.empty()) return fallback;
    const std::filesystem::path given(value);
    // With the asset folder /lib/oak, maps/a.png becomes /lib/oak/maps/a.png, while ../pine/a.png
    // would land in /lib/pine and gives the fallback. Existence is not tested here, so callers
    // must do that themselves.
    const std::filesystem::path candidate = given.is_absolute() ? given : asset_folder / given;
    return resolves_inside(asset_folder, candidate) ? candidate : fallback;
}

std::string preview_image_text_beside(const std::filesystem::path& file) {
    const auto preview = find_preview_image_beside(file);
    return preview ? path_text(*preview) : std::string();
}

std::optional<LocalResourceFile> records_from_asset_manifest(const std::filesystem::path& manifest,
                                                             const std::filesystem::path& asset_folder,
                                                             std::string_view kind_fallback, std::string_view category,
                                                             std::string_view subcategory,
                                                             const std::filesystem::path& default_blend,
                                                             const std::filesystem::path& default_preview) {
    const auto bytes = base::read_file_bytes(manifest);
    if (!bytes) return std::nullopt;
    const auto parsed = json::from_text<nlohmann::json>(*bytes);
    if (!parsed) return std::nullopt;
    // Valid JSON that is not an object still goes on: the readers answer empty or false for it,
    // and the record is built from the defaults.
    const nlohmann::json& meta = *parsed;

    LocalResourceFile record;
    const std::string kind = base::normalize_resource_kind(manifest_text(meta, {"type", "assetType", "asset_type"}), kind_fallback);
    const std::string label = category_for_resource_kind(kind);
    record.asset_type = kind;
    record.file_type = label;

    const std::string manifest_category = manifest_text(meta, {"category"});
    // A built-in category named by the manifest wins over the caller's. Otherwise the caller's
    // category stands, or the kind's label when that is blank.
    const std::string mapped = category_for_type_word(manifest_category, "");
    const bool builtin = is_builtin_category(mapped);
    if (builtin) {
        record.category = mapped;
    } else {
        const std::string caller = trimmed(category);
        record.category = caller.empty() ? label : caller;
    }
    std::string chosen = trimmed(subcategory);
    // A manifest category that is not built in is not lost: "Planks", with a blank caller category
    // and subcategory, leaves the kind's label as the category and makes "Planks" the candidate
    // subcategory.
    if (chosen.empty() && !builtin) chosen = manifest_category;
    record.subcategory = subcategory_or_uncategorized(record.category, chosen);

    std::string id = manifest_text(meta, {"id"});
    if (id.empty()) id = path_resource_id("asset", manifest);
    std::string id_part = slugify_file_name(id);
    // A slug of "local-file" does not tell resources apart, so eight hex digits hashed from the
    // manifest's path replace it. The same path gives the same digits on a later scan; a moved
    // manifest gets others.
    if (id_part == "local-file") id_part = base::bytes_sha256_hex(base::canonical_slash_path(manifest)).substr(0, 8);
    record.resource_id = "asset-" + kind + "-" + id_part;

    record.title = manifest_text(meta, {"name", "title"});
    if (record.title.empty()) record.title = base::display_name_from_path(default_blend);
    record.slug = slugify_file_name(record.title) + "-" + id_part;

    const auto blend = manifest_path(asset_folder, manifest_text(meta, {"blend", "blendPath", "blend_path"}), default_blend);
    const auto preview = manifest_path(
        asset_folder, manifest_text(meta, {"preview", "previewPath", "preview_path", "thumbnail"}), default_preview);
    // The fallback is empty here, so a MaterialX path that is blank or lies outside the folder
    // leaves the field blank.
    const auto material_x =
        manifest_path(asset_folder, manifest_text(meta, {"materialX", "materialXPath", "material_x_path"}), {});

    const bool has_blend = is_existing_file(blend);
    // Without a .blend file the manifest itself becomes the record's file, so the path and size
    // are still filled in. Both operands are lvalues of one type, so the reference binds to one of
    // them without a copy.
    const std::filesystem::path& file = has_blend ? blend : manifest;
    record.file_path = path_text(file);
    record.file_size = file_length_or_zero(file);
    if (is_existing_file(preview)) record.preview_path = record.thumbnail_path = path_text(preview);
    if (has_blend) record.blend_path = path_text(blend);
    if (!material_x.empty() && is_existing_file(material_x)) record.material_x_path = path_text(material_x);
    record.metadata_path = path_text(manifest);
    record.asset_directory = path_text(asset_folder);

    if (meta.is_object()) {
        const auto tags = meta.find("tags");
        if (tags != meta.end() && tags->is_array()) {
            for (const auto& tag : *tags) {
                if (!tag.is_string()) continue;
                std::string text = trimmed(tag.get_ref<const std::string&>());
                // Tags keep the order of their first appearance: [" wood", "wood", 3, ""] gives
                // the single tag "wood".
                if (text.empty() || std::ranges::find(record.tags, text) != record.tags.end()) continue;
                record.tags.push_back(std::move(text));
            }
        }
    }
    record.datablock = manifest_text(meta, {"datablock", "dataBlock"});
    record.blender_version = manifest_text(meta, {"blenderVersion", "blender_version"});
    record.renderer = manifest_text(meta, {"renderer", "nativeRenderer", "native_renderer"});
    record.favorite = manifest_flag(meta, "favorite", "isFavorite");
    record.dcc_compatible = manifest_flag(meta, "dccCompatible", "dcc_compatible");
    // Any value but "link" lets the record past the first test of renamable_asset_directory.
    record.import_mode = "managed";
    record.import_status = "ready";
    record.downloaded_at = file_modified_or_now(manifest);
    record.created_at = file_created_unix_seconds(manifest);
    return record;
}

LocalResourceFile merge_record_into_list(std::vector<LocalResourceFile>& records, const LocalResourceFile& record) {
    const std::string file_key = base::canonical_slash_path(record.file_path);
    const bool has_meta = !platform::trim_unicode(record.metadata_path).empty();
    // A blank manifest path must not serve as a key, or two records without a manifest could pass
    // for the same resource.
    const std::string meta_key = has_meta ? base::canonical_slash_path(record.metadata_path) : std::string();
    for (auto& existing : records) {
        const bool matches =
            existing.resource_id == record.resource_id || base::canonical_slash_path(existing.file_path) == file_key ||
            (has_meta && !platform::trim_unicode(existing.metadata_path).empty() &&
             base::canonical_slash_path(existing.metadata_path) == meta_key);
        // The first match is the one replaced; later records that would match as well stay in the
        // list.
        if (!matches) continue;
        // Taken out before the assignment overwrites them, since records_from_asset_manifest
        // leaves these two fields empty and a rescan would otherwise lose the rendered previews.
        std::string render_preview = std::move(existing.render_preview_path);
        std::string render_thumbnail = std::move(existing.render_thumbnail_path);
        existing = record;
        existing.render_preview_path = std::move(render_preview);
        existing.render_thumbnail_path = std::move(render_thumbnail);
        // The answer is the incoming record as given; the kept render previews are in the list
        // entry, not in the answer.
        return record;
    }
    records.push_back(record);
    return record;
}

}  // namespace vantorel::library
