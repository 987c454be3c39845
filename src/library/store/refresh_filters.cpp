#include "library/store/refresh_filters.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "base/category_names.hpp"
#include "base/file_utils.hpp"
#include "base/path_forms.hpp"
#include "base/path_segments.hpp"
#include "base/resource_kinds.hpp"
#include "library/store/import_acceptance.hpp"
#include "platform/path_components.hpp"

namespace vantorel::library {

namespace {

std::filesystem::path trimmed_path(std::string_view text) {
    return std::filesystem::path(std::string(base::trim_unicode_whitespace(text)));
}

// The kind named by `assetType` alone; empty when it names none.
std::string kind_from_asset_type(const LocalResourceFile& record) {
    return base::normalize_resource_kind(record.asset_type, "");
}

using base::is_file;

bool has_preview_beside(const std::filesystem::path& file) { return find_preview_image_beside(file).has_value(); }

// The file's own folder or one of its ancestors holds a meta.json file.
bool folder_chain_holds_manifest(const std::filesystem::path& file) {
    if (!file.has_parent_path()) return false;
    for (std::filesystem::path folder = file.parent_path();; folder = folder.parent_path()) {
        if (is_file(folder / "meta.json")) return true;
        if (!folder.has_parent_path() || folder.parent_path() == folder) return false;
    }
}

bool is_linked(const LocalResourceFile& record) { return base::trim_unicode_whitespace(record.import_mode) == "link"; }

// The metadata of the path can be read (links followed).
bool is_readable(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

void drop_inspiration_records(std::vector<LocalResourceFile>& records) {
    std::erase_if(records, [](const LocalResourceFile& record) {
        return base::trim_unicode_whitespace(record.category) == base::category_inspiration;
    });
}

void prune_max_library_records(std::vector<LocalResourceFile>& records, const std::filesystem::path& library_folder) {
    std::erase_if(records, [&](const LocalResourceFile& record) {
        const std::filesystem::path file = trimmed_path(record.file_path);
        if (!platform::lies_inside(library_folder, file)) return false;
        const std::string kind = kind_from_asset_type(record);
        const std::string extension = base::lowercase_extension(file);
        if (kind == "model") return !(is_archive_extension(extension) && has_preview_beside(file));
        if (kind == "material") {
            if (extension == "zip") return !has_preview_beside(file);
            if (extension == "mat") return !is_file(trimmed_path(record.metadata_path));
            return true;
        }
        return false;
    });
}

void drop_manifest_material_records(std::vector<LocalResourceFile>& records, const std::filesystem::path& folder,
                                    std::string_view kind) {
    std::erase_if(records, [&](const LocalResourceFile& record) {
        if (kind_from_asset_type(record) != kind) return false;
        if (is_file(trimmed_path(record.metadata_path))) return false;
        const std::filesystem::path file = trimmed_path(record.file_path);
        return platform::lies_inside(folder, file) && folder_chain_holds_manifest(file);
    });
}

void drop_assets_shadowed_by_blender_entries(std::vector<LocalResourceFile>& records,
                                             const std::set<std::string>& blender_keys) {
    if (blender_keys.empty()) return;
    std::erase_if(records, [&](const LocalResourceFile& record) {
        return !record.blender_asset &&
               blender_keys.contains(base::canonical_path_key(trimmed_path(record.file_path)));
    });
}

void drop_unlinked_blender_sources(std::vector<LocalResourceFile>& records,
                                   const std::vector<std::string>& unlinked_keys) {
    if (unlinked_keys.empty()) return;
    std::erase_if(records, [&](const LocalResourceFile& record) {
        if (record.import_mode != "link") return false;
        const std::string key = base::canonical_path_key(trimmed_path(record.file_path));
        return std::ranges::find(unlinked_keys, key) != unlinked_keys.end();
    });
}

void remove_records_with_missing_files(std::vector<LocalResourceFile>& records,
                                       std::vector<LocalResourceFile>& removed) {
    // A linked record whose source's folder cannot be read either stays (its link status says
    // "missing"): a drive that is not plugged in or a share that is offline must not cost the
    // user the record's title, tags and favourite, nor blacklist its Blender file. A linked
    // source gone from a folder that is still there was deleted or renamed, and leaves.
    auto gone = [](const LocalResourceFile& record) {
        const std::string_view path = base::trim_unicode_whitespace(record.file_path);
        if (path.empty()) return true;
        const std::filesystem::path source{std::string(path)};
        if (is_readable(source)) return false;
        if (!is_linked(record)) return true;
        const auto folder = base::parent_folder_of(path);
        return folder && is_readable(*folder);
    };
    auto kept = std::stable_partition(records.begin(), records.end(), [&](const auto& r) { return !gone(r); });
    removed.insert(removed.end(), std::make_move_iterator(kept), std::make_move_iterator(records.end()));
    records.erase(kept, records.end());
}

}  // namespace vantorel::library
