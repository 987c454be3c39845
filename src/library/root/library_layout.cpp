#include "library/root/library_layout.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/category_names.hpp"
#include "base/file_io.hpp"
#include "base/file_operations.hpp"
#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/manager_settings.hpp"
#include "base/path_forms.hpp"
#include "base/pending_temp_file.hpp"
#include "extensions/records/installed_plugin_records.hpp"
#include "library/root/legacy_library_merge.hpp"
#include "library/root/workspace_consolidation.hpp"
#include "library/store/layout_preparation.hpp"
#include "library/store/library_file_utils.hpp"
#include "library/store/record_store.hpp"
#include "library/store/text_forms.hpp"
#include "platform/errno_text.hpp"
#include "platform/shell.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::library {

namespace fs = std::filesystem;

namespace {

using Done = std::expected<void, std::string>;

constexpr std::array<std::string_view, 2> workspaces{base::workspace_blender, base::workspace_max};

// The names that older trees kept directly in the root (after blender and max) and, without a
// workspace level, directly in the data folder.
constexpr std::array<std::string_view, 9> workspace_less_names{
    "Library", "projects", "plugins", "resources", "records", "profiles", "installed.json", "downloads", "temp"};
// Those of them that move as they are (downloads and temp have their own targets).
constexpr std::array<std::string_view, 7> movable_names{"Library",  "projects", "plugins",       "resources",
                                                        "records", "profiles", "installed.json"};

// English category folders of older trees and their names now, in renaming order.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> english_category_folders{
    {{"GeometryNodes", base::category_geometry_nodes},
     {"Materials", base::category_material},
     {"Textures", base::category_texture},
     {"Models", base::category_model}}};

// Files whose presence shows that a folder holds this system's library index.
constexpr std::array<std::string_view, 5> index_files{"records/library.db", "records/installed.json", "installed.json",
                                                      "profiles/resource-files.json",
                                                      "profiles/resource-categories.json"};

std::atomic<const fs::path*> top_folder_for_test{nullptr};

fs::path data_dir_of(const fs::path& root) { return root / "vantorel"; }

fs::path child(const fs::path& dir, std::string_view name) { return dir / fs::path(std::string(name)); }

// Anything at the path, a dangling link included; links are not followed.
bool entry_exists(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

bool is_plain_folder(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

using base::is_file;

bool last_component_is_max(const fs::path& dir) {
    const auto name = base::path_file_name(dir);
    return name && platform::equals_ignore_ascii_case(*name, base::workspace_max);
}

// Whether the folder holds the library index of this system. Generic names directly in a root
// the user chose (a home folder may hold its own blender, projects or temp) are only taken as
// older library content when their folder holds such an index.
bool holds_library_index(const fs::path& dir) {
    for (const auto relative : index_files) {
        if (is_file(child(dir, relative))) return true;
    }
    return false;
}

// False for the top folder of a file system ("/"), which keeps its own temp, Library and the
// other generic names.
bool has_parent_folder(const fs::path& root) {
    if (root.relative_path().empty()) return false;
    if (const fs::path* top = top_folder_for_test.load())
        return base::canonical_slash_path(root) != base::canonical_slash_path(*top);
    return true;
}

Done create_folder(const fs::path& folder) {
    if (auto made = base::ensure_dir_created(folder); !made) return std::unexpected(made.error());
    return {};
}

Done create_folders(std::initializer_list<fs::path> folders) {
    for (const auto& folder : folders) {
        if (auto made = create_folder(folder); !made) return made;
    }
    return {};
}

// Rewrites the stored paths of a library folder for each name of `names`: from `old_base`/<name>
// to `new_base`/<name>. Name by name, so that a path that has already been rewritten (it lies
// below the new base) or one outside the moved names (a linked file elsewhere under the old
// base) is left alone, and the step can run again.
Done rebase_moved_names(const fs::path& library_dir, const fs::path& old_base, const fs::path& new_base) {
    for (const auto name : workspace_less_names) {
        if (auto rebased = rebase_workspace_records_to_new_root(library_dir, child(old_base, name), child(new_base, name));
            !rebased)
            return rebased;
    }
    return {};
}

// Step: brings the content that lies directly in the root into the data folder.
Done relocate_root_content(const fs::path& root) {
    const fs::path data = data_dir_of(root);
    if (auto made = create_folder(data); !made) return made;

    for (const auto workspace : workspaces) {
        const fs::path old_dir = child(root, workspace);
        const fs::path new_dir = child(data, workspace);
        if (!holds_library_index(old_dir)) continue;
        auto moved = relocate_legacy_path(old_dir, new_dir);
        if (!moved) return std::unexpected(moved.error());
        if (*moved) {
            if (auto rebased = rebase_workspace_records_to_new_root(new_dir, old_dir, new_dir); !rebased) return rebased;
        }
    }

    if (!has_parent_folder(root) || !holds_library_index(root)) return {};
    for (const auto& [from, to] : {std::pair{root / "downloads" / "updates", data / "updates"},
                                   std::pair{root / "downloads", data / "updates"},
                                   std::pair{root / "temp", data / base::workspace_blender / "temp"}}) {
        if (auto moved = relocate_legacy_path(from, to); !moved) return std::unexpected(moved.error());
    }
    bool any_moved = false;
    for (const auto name : movable_names) {
        auto moved = relocate_legacy_path(child(root, name), child(data, name));
        if (!moved) return std::unexpected(moved.error());
        any_moved = any_moved || *moved;
    }
    if (any_moved) return rebase_moved_names(data, root, data);
    return {};
}

// Step: brings the workspace-less content of the data folder into the blender workspace.
Done relocate_data_folder_content(const fs::path& root) {
    const fs::path data = data_dir_of(root);
    const fs::path blender = data / base::workspace_blender;
    for (const auto& [from, to] : {std::pair{data / "downloads" / "updates", data / "updates"},
                                   std::pair{data / "downloads", data / "updates"},
                                   std::pair{data / "temp", blender / "temp"}}) {
        if (auto moved = relocate_legacy_path(from, to); !moved) return std::unexpected(moved.error());
    }
    // The records still point into the data folder.
    if (auto rebased = rebase_moved_names(data, data, blender); !rebased) return rebased;
    for (const auto name : movable_names) {
        const fs::path from = child(data, name);
        const fs::path to = child(blender, name);
        if (!entry_exists(from)) continue;
        if (!entry_exists(to)) {
            if (auto made = create_folder(blender); !made) return made;
            if (auto moved = base::move_path(from, to); !moved) return moved;
            continue;
        }
        if (auto merged = merge_folder_into(from, to); !merged) return merged;
        if (auto removed = base::remove_path_if_exists(from); !removed) return removed;
    }
    return {};
}

bool holds_older_content(const fs::path& root) {
    const fs::path data = data_dir_of(root);
    for (const auto workspace : workspaces) {
        if (entry_exists(child(root, workspace)) && holds_library_index(child(root, workspace))) return true;
    }
    if (holds_library_index(root)) {
        for (const auto name : workspace_less_names) {
            if (entry_exists(child(root, name))) return true;
        }
    }
    for (const auto name : workspace_less_names) {
        if (entry_exists(child(data, name))) return true;
    }
    for (const auto workspace : workspaces) {
        const fs::path dir = child(data, workspace);
        if (entry_exists(dir / "installed.json")) return true;
        for (const auto& [english, chinese] : english_category_folders) {
            (void)chinese;
            if (entry_exists(dir / "Library" / fs::path(std::string(english)))) return true;
        }
    }
    return false;
}

// Step: one workspace's folders, its English category folders renamed, its plug-in list copied
// into records/.
Done prepare_workspace(const fs::path& root, std::string_view workspace) {
    const fs::path dir = base::workspace_dir(root, workspace);
    const fs::path library = dir / "Library";
    if (auto made = create_folders({dir, library}); !made) return made;

    const bool is_max = last_component_is_max(dir);
    for (const auto& [english, chinese] : english_category_folders) {
        if (english == "GeometryNodes" && is_max) continue;
        const fs::path old_dir = child(library, english);
        const fs::path new_dir = child(library, chinese);
        if (!entry_exists(old_dir)) continue;
        if (!is_plain_folder(old_dir)) return std::unexpected("旧版资产路径不是文件夹，请手动处理：" + path_text(old_dir));
        if (auto merged = merge_folder_into(old_dir, new_dir); !merged)
            return std::unexpected("迁移旧版资产目录 " + path_text(old_dir) + " 失败：" + merged.error());
        if (auto removed = base::remove_path_if_exists(old_dir); !removed)
            return std::unexpected("旧版资产已复制到 " + path_text(new_dir) + "，但无法删除旧目录 " + path_text(old_dir) +
                                   "：" + removed.error());
    }

    const fs::path installed = extensions::installed_plugins_path(dir);
    if (auto made = create_folders({installed.parent_path(), blender_export_names_path(dir).parent_path(),
                                    base::resource_categories_path(dir).parent_path(),
                                    base::legacy_resource_files_path(dir).parent_path(),
                                    library / base::category_material, library / base::category_model,
                                    library / ".Trash", dir / "plugins", dir / "resources"});
        !made)
        return made;
    if (!is_max) {
        if (auto made = create_folder(library / base::category_geometry_nodes); !made) return made;
    }

    const fs::path old_installed = dir / "installed.json";
    if (is_file(old_installed) && !entry_exists(installed)) {
        // The old list stays; the copy is written whole or not at all.
        auto bytes = base::read_file_bytes(old_installed);
        if (!bytes) return std::unexpected(base::error_text(bytes.error()));
        if (auto written = base::write_file_atomically(installed, *bytes); !written) return written;
    }
    return {};
}

}  // namespace

ScopedTopFolderForTest::ScopedTopFolderForTest(fs::path root)
    : root_(std::move(root)), previous_(top_folder_for_test.exchange(&root_)) {}

ScopedTopFolderForTest::~ScopedTopFolderForTest() { top_folder_for_test.store(previous_); }

fs::path blender_export_names_path(const fs::path& dir) { return dir / "profiles" / "blender-export-names.json"; }

fs::path layout_marker_path(const fs::path& root) { return data_dir_of(root) / ".layout-v4-ready"; }

Done ensure_shared_folders(const fs::path& dir) {
    return create_folders({dir / "profiles", dir / "Library" / base::category_texture,
                           dir / "Library" / base::category_hdr, dir / "temp"});
}

Done ensure_layout_basics(const fs::path& root) {
    const fs::path data = data_dir_of(root);
    if (auto made = create_folders({root, data, data / "updates"}); !made) return made;
    for (const auto workspace : workspaces) {
        if (auto made = create_folders({child(data, workspace), child(data, workspace) / "temp"}); !made) return made;
    }
    return ensure_shared_folders(base::shared_library_dir_under(root));
}

Done remove_obsolete_profiles_json(const fs::path& root) {
    const fs::path data = data_dir_of(root);
    std::set<fs::path> folders{data};
    if (holds_library_index(root)) folders.insert(root);
    for (const auto workspace : workspaces) {
        folders.insert(child(data, workspace));
        if (holds_library_index(child(root, workspace))) folders.insert(child(root, workspace));
    }
    for (const auto& folder : folders) {
        for (const auto& candidate : {folder / "profiles.json", folder / "profiles" / "profiles.json"}) {
            if (!is_file(candidate)) continue;
            std::error_code error;
            fs::remove(candidate, error);
            if (error)
                return std::unexpected("删除已废弃的插件数据文件 " + path_text(candidate) + " 失败：" +
                                       base::error_text(error));
        }
    }
    return {};
}

std::expected<bool, std::string> relocate_legacy_path(const fs::path& src, const fs::path& dst) {
    if (!entry_exists(src)) return false;
    if (!entry_exists(dst)) {
        // The target's folder is made first, so that a move within one file system stays a rename.
        if (dst.has_parent_path()) {
            if (auto made = create_folder(dst.parent_path()); !made) return std::unexpected(made.error());
        }
        if (auto moved = base::move_path(src, dst); !moved) return std::unexpected(moved.error());
        return true;
    }
    if (auto merged = merge_folder_into(src, dst); !merged) return std::unexpected(merged.error());
    if (auto removed = base::remove_path_if_exists(src); !removed) return std::unexpected(removed.error());
    return true;
}

Done merge_folder_into(const fs::path& src, const fs::path& dst) {
    struct stat info {};
    if (::lstat(src.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return {};
        return std::unexpected(platform::errno_text(errno));
    }
    if (S_ISREG(info.st_mode)) return merge_legacy_library_file(src, dst);
    if (!S_ISDIR(info.st_mode)) return {};

    const fs::path target = (!entry_exists(dst) || is_plain_folder(dst)) ? dst : unique_available_path(dst);
    if (auto made = create_folder(target); !made) return made;

    // Name order keeps a merge repeatable whatever order the file system lists in.
    const auto entries = sorted_folder_entries(src);
    if (!entries) return std::unexpected(entries.error());
    for (const auto& entry : *entries) {
        const fs::path entry_target = target / entry.path.filename();
        auto merged = entry.plain_folder ? merge_folder_into(entry.path, entry_target)
                                         : merge_legacy_library_file(entry.path, entry_target);
        if (!merged) return merged;
    }
    return {};
}

namespace {

std::mutex native_core_migration_mutex;

std::function<void(const fs::path&)>& native_core_migration() {
    static std::function<void(const fs::path&)> migrate;
    return migrate;
}

void migrate_native_core(const fs::path& root) {
    std::function<void(const fs::path&)> migrate;
    {
        const std::lock_guard lock(native_core_migration_mutex);
        migrate = native_core_migration();
    }
    if (migrate) migrate(root);
}

}  // namespace

void set_native_core_migration(std::function<void(const fs::path&)> migrate) {
    const std::lock_guard lock(native_core_migration_mutex);
    native_core_migration() = std::move(migrate);
}

Done create_library_layout(const fs::path& root) {
    if (auto made = create_folder(root); !made) return made;
    if (auto removed = remove_obsolete_profiles_json(root); !removed) return removed;
    if (is_file(layout_marker_path(root))) return ensure_layout_basics(root);

    if (holds_older_content(root)) {
        if (auto relocated = relocate_root_content(root); !relocated) return relocated;
        if (auto relocated = relocate_data_folder_content(root); !relocated) return relocated;
        if (auto removed = remove_obsolete_profiles_json(root); !removed) return removed;
    }

    for (const auto workspace : workspaces) {
        if (auto prepared = prepare_workspace(root, workspace); !prepared) return prepared;
    }
    const fs::path shared = base::shared_library_dir_under(root);
    if (auto made = ensure_shared_folders(shared); !made) return made;
    if (auto consolidated = consolidate_shared_library(root); !consolidated) return consolidated;
    if (auto made = create_folders({base::updates_dir_under(root), shared / "temp",
                                    base::workspace_temp_dir_for(root, base::workspace_blender),
                                    base::workspace_temp_dir_for(root, base::workspace_max)});
        !made)
        return made;
    migrate_native_core(root);
    if (auto written = base::write_file_atomically(layout_marker_path(root), "4"); !written) return written;
    return ensure_layout_basics(root);
}

Guarded<std::string>& library_layout_root_cache() {
    static Guarded<std::string> value;
    return value;
}

Done ensure_library_layout_cached(const fs::path& root) {
    const std::string key = base::canonical_slash_path(root);
    auto state = library::library_layout_root_cache().lock();
    if (!state) return std::unexpected(std::string("管理器目录状态不可用"));
    if (!key.empty() && **state == key) return {};
    if (auto created = create_library_layout(root); !created) return created;
    // A root that the preparation created resolves differently now than before it existed.
    **state = base::canonical_slash_path(root);
    return {};
}

void install_library_layout_preparation() {
    set_library_layout_preparation(ensure_library_layout_cached);
    // The installed plug-in list is read after this preparation (a failure there leaves the
    // reading as it is: an older list simply stays where it is).
    extensions::set_library_layout_preparation(
        [] { (void)ensure_library_layout_cached(base::manager_root_directory()); });
}

std::expected<fs::path, std::string> allow_manager_data_dir_for_webview(platform::AppHandle& app) {
    const fs::path data = data_dir_of(base::manager_root_directory());
    if (auto allowed = app.asset_scope().allow_directory(data); !allowed) return std::unexpected(allowed.error());
    return data;
}

}  // namespace vantorel::library
