// The folder tree of the library data folder (<root>/vantorel, layout version 4): creating it,
// bringing older trees into it once, the per-process memory of the last root prepared, and the
// front end's permission to load files from the data folder.
//
// Tree under a root R, with D = R/vantorel:
//   D/.layout-v4-ready            the marker ("4", one byte), written last by the first creation
//   D/updates                     update downloads
//   D/<ws>, D/<ws>/temp           the workspaces blender and max
//   D/<ws>/records, D/<ws>/profiles, D/<ws>/Library/{材质,模型,.Trash}, D/<ws>/plugins,
//   D/<ws>/resources, and D/blender/Library/几何节点 (never in max)
//   D/shared/profiles, D/shared/Library/{贴图,HDR}, D/shared/temp
// Only folders are created; where a path names a file (.keep, installed.json) only its folder is
// made.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/guarded.hpp"

namespace vantorel::platform {
class AppHandle;
}

namespace vantorel::library {

// The entry point for everyone: prepares the root unless it is the last root prepared in this
// process (compared by its canonical slash form, byte for byte). The whole preparation runs
// while the process-wide layout state is held, so a second caller waits and then finds the root
// prepared. "管理器目录状态不可用" when that state is poisoned (nothing is created); a failed
// preparation answers its message and keeps the previous root, so the next call tries again.
std::expected<void, std::string> ensure_library_layout_cached(const std::filesystem::path& root);

// Installs `ensure_library_layout_cached` as the preparation that the library store's listings
// run first (`prepare_library_layout`), and its preparation of the current root as the one the
// installed plug-in list of the active workspace is read after. Every program calls it before
// its first command (app/all_commands.cpp); until then neither is prepared.
void install_library_layout_preparation();

// LibraryLayoutRootCache: the last library root whose folder layout was prepared, created empty
// and never replaced (the process-wide layout state above).
Guarded<std::string>& library_layout_root_cache();

// The full preparation (called by `ensure_library_layout_cached` only): creates the root,
// deletes obsolete profiles.json files and, when the marker is there, only ensures the basic
// folders. Otherwise brings older content into the data folder, renames the English category
// folders, creates the workspace and shared trees, consolidates the shared library and writes
// the marker last. Every step can run again after an interruption. Generic names directly in
// the root (blender, max, Library, projects, temp, ...) and the root's profiles.json files are
// only taken as this system's when their folder holds one of its index files, and root-level
// content is never moved out of the top folder of a file system.
std::expected<void, std::string> create_library_layout(const std::filesystem::path& root);

// The migration of the shared native component that create_library_layout runs on a root it lays
// out, after the folders and before the marker. The component integrity, above the library, fills
// it when the program starts; until then a layout leaves the component as it is.
void set_native_core_migration(std::function<void(const std::filesystem::path&)> migrate);

// Creates R, D, D/updates, D/blender, D/blender/temp, D/max, D/max/temp and the shared folders.
std::expected<void, std::string> ensure_layout_basics(const std::filesystem::path& root);

// Creates dir/profiles, dir/Library/贴图, dir/Library/HDR and dir/temp.
std::expected<void, std::string> ensure_shared_folders(const std::filesystem::path& dir);

// Deletes profiles.json and profiles/profiles.json in R, D, R/blender, D/blender, R/max, D/max
// (each folder once, in ascending path order); in R, R/blender and R/max only when that folder
// holds this system's index. "删除已废弃的插件数据文件 <path> 失败：<error>".
std::expected<void, std::string> remove_obsolete_profiles_json(const std::filesystem::path& root);

// Moves src to dst (rename, else copy and remove) when dst does not exist, else merges src into
// dst and removes src. Answers whether anything moved (false when src does not exist).
std::expected<bool, std::string> relocate_legacy_path(const std::filesystem::path& src,
                                                      const std::filesystem::path& dst);

// Merges a file or folder into dst without removing src: a file through
// `merge_legacy_library_file`; a folder entry by entry into dst (into a free name beside dst when
// dst is not a folder), recursing into folders. Symbolic links are never followed: a link is
// neither entered nor copied.
std::expected<void, std::string> merge_folder_into(const std::filesystem::path& src, const std::filesystem::path& dst);

// Allows <manager root>/vantorel with everything below it in the front end's asset protocol and
// answers that folder; the shell's error text on failure.
std::expected<std::filesystem::path, std::string> allow_manager_data_dir_for_webview(platform::AppHandle& app);

// dir/profiles/blender-export-names.json
std::filesystem::path blender_export_names_path(const std::filesystem::path& dir);

// dir/.layout-v4-ready for the data folder of a root.
std::filesystem::path layout_marker_path(const std::filesystem::path& root);

// Test seam: while an instance lives, the given root counts as the top folder of a file system
// (a root without a parent folder, as "/" is).
class ScopedTopFolderForTest {
public:
    explicit ScopedTopFolderForTest(std::filesystem::path root);
    ~ScopedTopFolderForTest();
    ScopedTopFolderForTest(const ScopedTopFolderForTest&) = delete;
    ScopedTopFolderForTest& operator=(const ScopedTopFolderForTest&) = delete;

private:
    std::filesystem::path root_;
    const std::filesystem::path* previous_;
};

}  // namespace vantorel::library
