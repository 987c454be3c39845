/*
 * Reads the custom sections of a library folder through a cache shared by the whole process, and
 * uses them to find a section by id or by path. Each lookup goes through load_resource_sections,
 * which checks the store file's signature on every call and parses the file again only when that
 * has changed. Section words are normalized here too, and the typed and text forms share those
 * rules. The material check joins both sides: it takes a renderer from a stored section or from a
 * word and compares the records with it.
 */
#include "library/store/category_sections.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <system_error>
#include <utility>

#include "base/category_names.hpp"
#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/json_files.hpp"
#include "base/manager_settings.hpp"
#include "base/path_segments.hpp"
#include "base/renderer_ids.hpp"
#include "library/store/category_folders.hpp"
#include "library/store/file_records.hpp"
#include "library/store/resource_vocabulary.hpp"
#include "platform/guarded.hpp"
#include "platform/unicode_text.hpp"
#include "records/json_codec.hpp"

namespace vantorel::library {
namespace {

namespace fs = std::filesystem;

// Last-write time, size and identity of a store file. Store files are replaced by a rename, so a
// rewrite of equal size within one timestamp tick still shows as another inode.
struct FileSignature {
    long long seconds = 0;
    long nanoseconds = 0;
    long long size = 0;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    // Compares field by field, so a difference in any one of them makes the cached sections stale.
    bool operator==(const FileSignature&) const = default;
};

struct CachedSections {
    // None records that the file could not be examined when the entry was made. It equals a later
    // none, so a store that stays missing is answered from the cache without another read.
    std::optional<FileSignature> signature;
    ResourceSections sections;
};

Guarded<std::map<std::string, CachedSections>>& resource_sections_cache() {
    // Created on first use and keyed by the store file's path, so each library folder has an entry
    // of its own.
    static Guarded<std::map<std::string, CachedSections>> cache;
    return cache;
}

std::atomic<std::uint64_t>& store_reads() {
    static std::atomic<std::uint64_t> reads{0};
    return reads;
}

std::optional<FileSignature> file_signature(const fs::path& path) {
    struct stat info {};
    // Any failure counts as a missing file, whatever the reason.
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return FileSignature{static_cast<long long>(info.st_mtim.tv_sec), info.st_mtim.tv_nsec,
                         static_cast<long long>(info.st_size), static_cast<unsigned long long>(info.st_dev),
                         static_cast<unsigned long long>(info.st_ino)};
}

ResourceSections read_sections(const fs::path& store_path) {
    // Counted before the outcome is known, so a missing or invalid store adds to the count as
    // well.
    store_reads().fetch_add(1);
    auto text = base::read_optional_text_file(store_path);
    // Two checks for two cases: the read itself failed, or it succeeded and there was no file.
    if (!text || !*text) return {};
    auto store = json::from_text<LocalResourceCategoryStore>(**text);
    if (!store) return {};
    return std::move(store->sections);
}

// The folder that holds `dir`; none for a path without a parent.
std::optional<fs::path> parent_folder(const fs::path& dir) {
    // Trailing separators are dropped first; otherwise the parent of "a/Library/" would come out
    // as "a/Library" and the climb would be one level short.
    fs::path path = dir;
    while (path.has_relative_path() && path.filename().empty()) path = path.parent_path();
    if (!path.has_relative_path()) return std::nullopt;
    return path.parent_path();
}


}  // namespace

std::string normalize_category_section(std::string_view category, std::string_view section) {
    const std::string_view name = base::trim_unicode_whitespace(category);
    // Has to run before the word parsers, which know only the fixed words and would not keep an
    // id.
    if ((name == base::category_model || name == base::category_material) && section.starts_with("custom-"))
        return std::string(section);
    if (name == base::category_model) return parse_model_section(section).value_or("");
    if (name == base::category_material) return base::renderer_family_key(section);
    if (name == base::category_inspiration) return parse_inspiration_section(section).value_or("");
    return {};
}

base::Section parse_section(const base::Category& category, std::string_view section) {
    return base::Section::canonical(normalize_category_section(category.name(), section));
}

ResourceSections load_resource_sections(const fs::path& library_dir) {
    const fs::path store_path = base::resource_categories_path(library_dir);
    // Taken before the read on purpose. If the file is replaced in between, the new content is
    // stored under the old signature and the next call simply reads again. In the other order, old
    // content could be kept under the new signature and served until the next rewrite.
    const std::optional<FileSignature> signature = file_signature(store_path);
    // A holder that failed midway leaves the map as it was; the cache goes on with it.
    auto cache = resource_sections_cache().lock_ignoring_poison();
    const std::string key = store_path.native();
    if (const auto found = cache->find(key); found != cache->end() && found->second.signature == signature) {
        // Hands out a copy, so the caller's map stays valid after the lock is released and another
        // thread replaces the entry.
        return found->second.sections;
    }
    // The lock is still held while the file is read. Threads asking for the same store wait and
    // then find the entry instead of reading it again, but callers for other stores wait too. An
    // empty result from a bad file is cached like any other.
    ResourceSections sections = read_sections(store_path);
    (*cache)[key] = CachedSections{signature, sections};
    return sections;
}

std::uint64_t resource_sections_file_reads() { return store_reads().load(); }

std::optional<LocalResourceSection> find_custom_section(std::string_view category, std::string_view section_id) {
    const auto sections = load_resource_sections(base::active_workspace_dir());
    const auto list = sections.find(std::string(category));
    if (list == sections.end()) return std::nullopt;
    for (const auto& section : list->second) {
        if (section.id == section_id) return section;
    }
    return std::nullopt;
}

std::string custom_section_id(const fs::path& workspace_dir, std::string_view category, std::string_view renderer,
                              std::string_view name) {
    fs::path path = workspace_dir;
    for (const std::string_view part : {category, renderer, name}) {
        // Appending an empty part would leave a trailing separator on the path from which the id
        // is made.
        if (!part.empty()) path /= std::string(part);
    }
    return path_resource_id("custom", path);
}

std::optional<SectionMatch> match_section_for_folder(const fs::path& category_folder, const fs::path& path,
                                                     std::string_view category) {
    // Climbs twice: "/lib/max/Library/模型" leads to "/lib/max/Library" and then to "/lib/max",
    // whose store is read. A path too short for both steps matches nothing.
    const auto library_parent = parent_folder(category_folder);
    if (!library_parent) return std::nullopt;
    const auto library_dir = parent_folder(*library_parent);
    if (!library_dir) return std::nullopt;
    const std::vector<std::string> components = base::relative_path_segments(category_folder, path);
    const ResourceSections sections = load_resource_sections(*library_dir);
    const auto list = sections.find(std::string(category));
    if (list == sections.end() || list->second.empty()) return std::nullopt;
    const bool material = platform::trim_unicode(category) == base::category_material;
    // Materials have a renderer level above the section's name, so two components must agree
    // instead of one. The size check below also keeps the indexing in the loop within bounds.
    const std::size_t matched = material ? 2 : 1;
    if (components.size() < matched) return std::nullopt;
    for (const auto& section : list->second) {
        // The folder's spelling is reduced to its family key before it is compared with the stored
        // renderer, while the name has to match exactly.
        const bool hit = material ? base::renderer_family_key(components[0]) == section.renderer &&
                                        components[1] == section.name
                                  : components[0] == section.name;
        if (!hit) continue;
        SectionMatch match{section, std::nullopt};
        // For 材质/V-Ray/Wood/Oak the section takes V-Ray and Wood, and Oak is the component;
        // whatever lies deeper is ignored.
        if (components.size() > matched) match.component = components[matched];
        return match;
    }
    return std::nullopt;
}

std::optional<SectionMatch> find_section_for_library_path(const fs::path& path, std::string_view category) {
    std::optional<fs::path> folder = path;
    // Each step shortens the path, and parent_folder gives none at a root or an empty path, so the
    // climb ends.
    while (folder) {
        const auto parent = parent_folder(*folder);
        if (parent && base::path_file_name(*folder) == std::string(category) &&
            base::path_file_name(*parent) == std::string("Library")) {
            // A folder with the right names but no matching section does not stop the search; one
            // further out may still match.
            if (auto match = match_section_for_folder(*folder, path, category)) return match;
        }
        folder = parent;
    }
    return std::nullopt;
}

std::expected<void, std::string> check_material_section_renderer(const std::vector<LocalResourceFile>& records,
                                                                 std::string_view category, std::string_view section) {
    if (platform::trim_unicode(category) != base::category_material || section.empty()) return {};
    std::string target;
    if (section.starts_with("custom-")) {
        const auto custom = find_custom_section(base::category_material, section);
        // The id is checked before the records, so an unknown one fails even for an empty list.
        if (!custom) return std::unexpected("子分类不存在，请重新选择。");
        // The stored renderer is compared as it stands, so it matches only if it is written as a
        // family key.
        target = custom->renderer;
    } else {
        target = base::renderer_family_key(section);
    }
    for (const auto& record : records) {
        // The first record of another family ends the check, and the message shows the folder
        // name, "V-Ray" for "vray". An empty list passes.
        if (base::renderer_family_key(resource_renderer_key(record)) != target) {
            return std::unexpected("此子分类仅接收 " + section_folder_name(base::category_material, target) +
                                   " 材质，请选择对应渲染器的子分类。");
        }
    }
    return {};
}

}  // namespace vantorel::library
