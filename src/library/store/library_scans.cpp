/*
 * Turns the contents of library folders into records, merging them into a list that the caller
 * owns. Most public scans create a set of visited folders for a single walk and hand it to a
 * recursive walker, which calls enter_folder before listing anything. The walkers pick out
 * manifests, archives or material files and leave building the records to shared helpers.
 * scan_resource_folder_into works without such a set because it does not follow links to folders.
 * rescan_linked_folders reads its work from the list itself and feeds it back through the model
 * and image scans.
 */
#include "library/store/library_scans.hpp"

#include <sys/stat.h>

#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "base/category_names.hpp"
#include "base/file_utils.hpp"
#include "base/path_segments.hpp"
#include "library/store/asset_manifests.hpp"
#include "library/store/category_placement.hpp"
#include "library/store/file_records.hpp"
#include "library/store/image_folder_scan.hpp"
#include "library/store/import_acceptance.hpp"
#include "library/store/legacy_records.hpp"
#include "library/store/material_files.hpp"
#include "library/store/record_filters.hpp"
#include "library/store/resource_vocabulary.hpp"

namespace vantorel::library {

namespace fs = std::filesystem;

namespace {

// Folders entered by one walk, by device and inode.
using VisitedFolders = std::set<std::pair<dev_t, ino_t>>;

// True when the folder was not entered before in this walk (it is remembered now); false for a
// repeat or a folder that cannot be looked at.
bool enter_folder(VisitedFolders& visited, const fs::path& folder) {
    // stat follows links, so a link and the folder it points to give the same device and inode.
    // With a/b linking back to a, the second emplace finds the pair present and returns false,
    // which ends the recursion.
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return false;
    return visited.emplace(info.st_dev, info.st_ino).second;
}

// Calls `visit(entry)` for each entry of the folder that can be read; nothing when the folder
// cannot be listed.
template <class Visit>
void for_each_entry(const fs::path& folder, Visit&& visit) {
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) return;
    // increment reports through `error` instead of throwing and turns the iterator into the end
    // iterator on failure. The loop then stops, and the entries visited before the failure stay
    // counted.
    for (const fs::directory_iterator end; it != end; it.increment(error)) visit(*it);
}

bool is_folder(const fs::directory_entry& entry) {
    std::error_code error;
    return entry.is_directory(error);  // links followed
}

// A dangling link is neither a file nor a folder by these two tests, so walkers that rely on them
// pass over it.
bool is_file(const fs::directory_entry& entry) {
    std::error_code error;
    return entry.is_regular_file(error);  // links followed
}

// This test divides a material tree between two walks: the asset walk makes a record of such a
// folder, and the loose-file walk turns back at it. A folder named meta.json does not count.
bool holds_manifest(const fs::path& folder) {
    std::error_code error;
    return fs::is_regular_file(folder / "meta.json", error);
}

// Calls `take(file)` for every archive with a preview image beside it in the tree.
template <class Take>
void walk_model_archives(const fs::path& folder, VisitedFolders& visited, Take& take) {
    if (!enter_folder(visited, folder)) return;
    for_each_entry(folder, [&](const fs::directory_entry& entry) {
        if (is_folder(entry)) walk_model_archives(entry.path(), visited, take);
        else if (is_file(entry) && is_archive_with_preview(entry.path())) take(entry.path());
    });
}

// category_folder stays the same through the recursion while `folder` descends, since section and
// subcategory are derived from the place below the category folder. Only subfolders are tested for
// a manifest, so a meta.json directly in the starting folder yields no record.
void walk_asset_folders(std::vector<LocalResourceFile>& records, const fs::path& category_folder,
                        const fs::path& folder, std::string_view kind, std::string_view category,
                        VisitedFolders& visited) {
    if (!enter_folder(visited, folder)) return;
    for_each_entry(folder, [&](const fs::directory_entry& entry) {
        if (!is_folder(entry)) return;
        const fs::path& asset_folder = entry.path();
        if (!holds_manifest(asset_folder)) {
            walk_asset_folders(records, category_folder, asset_folder, kind, category, visited);
            return;
        }
        std::string section;
        std::string subcategory;
        if (category == base::category_model || category == base::category_material) {
            auto place = section_and_subcategory_for_folder(category_folder, asset_folder, category);
            section = std::move(place.section);
            subcategory = place.subcategory.value_or(std::string());
        } else if (auto segments = base::relative_path_segments(category_folder, asset_folder); segments.size() >= 2) {
            subcategory = std::move(segments.front());
        }
        auto record = records_from_asset_manifest(asset_folder / "meta.json", asset_folder, kind, category,
                                                  subcategory, asset_folder / "asset.blend",
                                                  asset_folder / "preview.webp");
        // A manifest that yields no record is skipped, and its subfolders are not searched either.
        if (!record) return;
        // For a model the place in the tree decides the renderer, even over one named in the
        // manifest. In other categories the manifest's value stands, and the place only fills a
        // blank.
        if (category == base::category_model || base::trim_unicode_whitespace(record->renderer).empty())
            record->renderer = library_section_renderer(category_folder, category, section);
        // Set before the merge, so the list receives the finished record. Outside models and
        // materials the section is empty.
        record->section = section;
        merge_record_into_list(records, *record);
    });
}

// Both tests ignore letter case: "Scatter.JSON" is accepted, while "Meta.json" is refused because
// that name marks an asset folder. A path without a usable file name is refused too.
bool is_geometry_node_manifest(const fs::path& file) {
    if (base::lowercase_extension(file) != "json") return false;
    const auto name = base::path_file_name(file);
    return name && base::ascii_lowercase(*name) != "meta.json";
}

void walk_geometry_node_manifests(std::vector<LocalResourceFile>& records, const fs::path& category_folder,
                                  const fs::path& folder, VisitedFolders& visited) {
    if (!enter_folder(visited, folder)) return;
    for_each_entry(folder, [&](const fs::directory_entry& entry) {
        const fs::path& path = entry.path();
        if (is_folder(entry)) {
            walk_geometry_node_manifests(records, category_folder, path, visited);
            return;
        }
        if (!is_file(entry) || !is_geometry_node_manifest(path)) return;
        // replace_extension changes the path in place, so two copies are needed.
        // Rocks/scatter.json yields Rocks/scatter.blend and Rocks/scatter.webp, with "Rocks" as
        // subcategory if it lies directly below the category folder.
        auto blend = path;
        auto preview = path;
        auto record = records_from_asset_manifest(path, folder, "geometry_node", base::category_geometry_nodes,
                                                  first_folder_below(category_folder, path),
                                                  blend.replace_extension("blend"), preview.replace_extension("webp"));
        if (record) merge_record_into_list(records, *record);
    });
}

// The extension is lowercased first, so WOOD.MAT is treated like wood.mat. The folder is searched
// for a preview image only for these two types; the others are decided by extension alone.
bool is_loose_material_file(const fs::path& file) {
    const std::string extension = base::lowercase_extension(file);
    if (extension == "mat" || extension == "zip") return find_preview_image_beside(file).has_value();
    return is_material_file_extension(extension);
}

void walk_loose_material_files(std::vector<LocalResourceFile>& records, const fs::path& category_folder,
                               const fs::path& folder, VisitedFolders& visited) {
    // Tests the folder itself, so a manifest in the starting folder ends the whole walk. Without
    // this, files inside an asset folder would get records of their own beside the asset's record.
    if (holds_manifest(folder)) return;  // asset folders belong to the asset scan
    if (!enter_folder(visited, folder)) return;
    for_each_entry(folder, [&](const fs::directory_entry& entry) {
        const fs::path& path = entry.path();
        if (is_folder(entry)) {
            // Texture folders are not entered, so files in them are not recorded as separate
            // materials.
            if (!is_material_texture_folder(path)) walk_loose_material_files(records, category_folder, path, visited);
            return;
        }
        if (is_file(entry) && is_loose_material_file(path)) material_file_record(records, category_folder, path);
    });
}

}  // namespace

// Works on the parent so that the file name cannot pass for a folder: below root, a/b/x.json gives
// "a", and x.json directly in root gives "".
std::string first_folder_below(const fs::path& root, const fs::path& file) {
    if (!file.has_parent_path()) return {};
    auto segments = base::relative_path_segments(root, file.parent_path());
    if (segments.empty()) return {};
    return std::move(segments.front());
}

void scan_resource_folder_into(std::vector<LocalResourceFile>& records, const fs::path& root, const fs::path& folder,
                               std::string_view default_category) {
    for_each_entry(folder, [&](const fs::directory_entry& entry) {
        const fs::path& path = entry.path();
        std::error_code error;
        // is_symlink looks at the entry itself, so links are sorted out before is_folder, which
        // follows them. A link to a file goes on to the checks below and is recorded under the
        // link's own path.
        if (entry.is_symlink(error)) {
            if (fs::is_directory(path, error)) return;  // links to folders are not entered
        } else if (is_folder(entry)) {
            scan_resource_folder_into(records, root, path, default_category);
            return;
        }
        if (is_sidecar_preview_name(path) || !is_visible_file(path)) return;
        // Measured from `root`, not from the folder being listed. HDR/Sky/Night/x.hdr gives
        // category "HDR" and subcategory "Sky", with deeper levels ignored; HDR/x.hdr has no
        // subcategory, and x.hdr takes the default category.
        const auto segments = base::relative_path_segments(root, path.parent_path());
        const std::string category = segments.empty() ? std::string(default_category) : segments[0];
        const std::string subcategory = segments.size() >= 2 ? segments[1] : std::string();
        local_file_record(records, path, category, subcategory);
    });
}

void scan_category_folder_into(std::vector<LocalResourceFile>& records, const fs::path& folder,
                               std::string_view kind) {
    // If creation fails, the walk finds a folder it cannot look at and adds nothing, so the error
    // needs no handling.
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    const std::string category = category_for_resource_kind(kind);
    scan_asset_folders_into(records, folder, folder, kind, category);
}

void scan_asset_folders_into(std::vector<LocalResourceFile>& records, const fs::path& category_folder,
                             const fs::path& folder, std::string_view kind, std::string_view category) {
    // The set lives for one call only. A folder seen by an earlier scan can therefore be entered
    // again, which the refresh relies on when it runs several scans over one category folder.
    VisitedFolders visited;
    walk_asset_folders(records, category_folder, folder, kind, category, visited);
}

void scan_geometry_node_manifests(std::vector<LocalResourceFile>& records, const fs::path& category_folder,
                                  const fs::path& folder) {
    VisitedFolders visited;
    walk_geometry_node_manifests(records, category_folder, folder, visited);
}

void scan_loose_material_files(std::vector<LocalResourceFile>& records, const fs::path& category_folder,
                               const fs::path& folder) {
    VisitedFolders visited;
    walk_loose_material_files(records, category_folder, folder, visited);
}

void scan_model_archives(std::vector<LocalResourceFile>& records, const fs::path& category_folder,
                         const fs::path& folder) {
    VisitedFolders visited;
    // std::nullopt passes no chosen subcategory, unlike the linked scan, which hands over the
    // given one.
    auto take = [&](const fs::path& file) {
        upsert_model_file_record(records, category_folder, file, std::nullopt, "managed", "");
    };
    walk_model_archives(folder, visited, take);
}

void scan_linked_model_archives(std::vector<LocalResourceFile>& records, const fs::path& root, const fs::path& folder,
                                std::string_view subcategory, std::string_view origin) {
    VisitedFolders visited;
    // Holds a value even when the subcategory is empty, so the helper can tell an empty choice
    // from no choice. It is made once and shared by the archives of the walk.
    const std::optional<std::string> chosen{std::string(subcategory)};
    auto take = [&](const fs::path& file) { upsert_model_file_record(records, root, file, chosen, "link", origin); };
    walk_model_archives(folder, visited, take);
}

void rescan_linked_folders(std::vector<LocalResourceFile>& records) {
    // The items are collected in a pass of their own because the scans append to `records`; adding
    // while iterating over the vector could invalidate the loop's iterators.
    std::vector<library::LinkedFolderRescanItem> items;
    for (const auto& record : records) {
        if (auto item = library::linked_folder_rescan_item(record)) items.push_back(std::move(*item));
    }
    for (const auto& item : items) {
        if (item.kind == "model") {
            const std::string_view origin = base::trim_unicode_whitespace(item.origin_path);
            // A blank origin falls back to the folder's own path. The conversion is lossy because
            // path bytes need not be valid UTF-8, while the origin is kept as text.
            const std::string origin_text = origin.empty() ? base::lossy_utf8(item.folder.native()) : std::string(origin);
            scan_linked_model_archives(records, item.folder, item.folder, item.name, origin_text);
        } else {
            // Here the item's import mode and origin are passed on unchanged, whereas the model
            // branch fixes the mode to "link" and fills in a blank origin.
            library::scan_folder_into_records(records, item.folder, item.kind, item.name, item.import_mode,
                                          item.origin_path);
        }
    }
}

}  // namespace vantorel::library
