/*
 * Proposes folders that could hold the library and describes the paths below a given root. The
 * proposals pass through one append step that drops relative and repeated paths, so the order in
 * which the sources are tried decides which label a shared path keeps. The storage answer is put
 * together from the root, the workspace and the loaded settings. The command for the current root
 * first saves the settings, then prepares the folder layout, and stops at the first of these that
 * fails.
 */
#include "library/root/root_choice.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <system_error>

#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/library_context.hpp"
#include "base/manager_settings.hpp"
#include "base/window_pickers.hpp"
#include "extensions/records/installed_plugin_records.hpp"
#include "library/root/library_layout.hpp"
#include "library/root/settings_save.hpp"
#include "library/store/library_database.hpp"
#include "platform/known_folders.hpp"
#include "platform/shell.hpp"

namespace vantorel::library {

namespace {

// Only the success of the call counts; the figures it fills in are dropped.
bool answers_statvfs(const std::filesystem::path& path) {
    struct statvfs info {};
    return ::statvfs(path.c_str(), &info) == 0;
}

// Compared component by component, so "/a/b/" and "/a/b" name the same folder.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
    // lexically_normal resolves "." and ".." in the text alone and follows no symbolic link, so a
    // link to the configuration folder counts as another folder.
    return base::path_component_texts(a.lexically_normal()) == base::path_component_texts(b.lexically_normal());
}

}  // namespace

void add_root_candidate(std::vector<ManagerRootCandidate>& candidates, std::string_view label,
                        const std::filesystem::path& path) {
    if (!path.is_absolute()) return;
    const std::string text = path.string();
    // The texts are compared as they stand, without normalizing: "/data" and "/data/" would both
    // stay in the list.
    if (std::ranges::any_of(candidates, [&](const ManagerRootCandidate& c) { return c.path == text; })) return;
    candidates.push_back(ManagerRootCandidate{std::string(label), text});
}

std::vector<ManagerRootCandidate> list_manager_root_candidates(const base::DriveTables& tables) {
    std::vector<ManagerRootCandidate> candidates;
    // Mount points go first, so a home folder that is itself a mount point keeps its "盘" label and
    // the later 用户目录 entry for the same path is dropped.
    for (const auto& mount_point : base::block_device_mount_points(tables))
        if (answers_statvfs(mount_point)) add_root_candidate(candidates, mount_point.string() + " 盘", mount_point);
    // Without a home folder none of these four is proposed. Home goes last, so a desktop folder
    // that is the home folder itself appears as 桌面.
    if (const auto home = platform::user_home_dir()) {
        if (const auto dir = platform::user_documents_dir()) add_root_candidate(candidates, "文档", *dir);
        if (const auto dir = platform::user_desktop_dir()) add_root_candidate(candidates, "桌面", *dir);
        if (const auto dir = platform::user_downloads_dir()) add_root_candidate(candidates, "下载", *dir);
        add_root_candidate(candidates, "用户目录", *home);
    }
    // No test for existence is made on these two; the append step still drops a relative path or
    // one that is already listed.
    add_root_candidate(candidates, "应用数据", platform::roaming_app_data_dir());
    add_root_candidate(candidates, "当前默认目录", base::manager_config_dir());
    return candidates;
}

// The settings supply only the enabled workspaces and renderers. Every path follows the arguments,
// so the answer describes the given root even when the settings name another one.
ManagerStorageInfo build_manager_storage_info(const std::filesystem::path& root, std::string_view workspace) {
    const auto settings = base::load_manager_settings();
    // The normalized name is both reported and used for the folders, so the two agree.
    const std::string ws = base::normalize_workspace_name(workspace);
    const auto w = base::workspace_dir(root, ws);
    const auto profiles = w / "profiles";
    ManagerStorageInfo info;
    info.root_directory = root.string();
    info.workspace = ws;
    info.enabled_workspaces = base::enabled_workspaces_of(settings);
    // Both workspaces get an entry here, whichever of them is active.
    for (const auto name : {base::workspace_blender, base::workspace_max})
        info.enabled_renderers_by_workspace[std::string(name)] = base::enabled_renderers_for(settings, name);
    info.workspace_directory = w.string();
    info.using_default_root = same_folder(root, base::manager_config_dir());
    info.config_file = base::manager_settings_path().string();
    info.installed_file = extensions::installed_plugins_path(w).string();
    info.export_names_file = (profiles / "blender-export-names.json").string();
    info.resource_categories_file = base::resource_categories_path(w).string();
    info.resource_files_file = resource_database_path(w).string();
    info.asset_library_directory = (w / "Library").string();
    // Derived from the root and not from the workspace folder, so the shared library is the same
    // for both workspaces.
    info.shared_asset_library_directory = (base::shared_library_dir_under(root) / "Library").string();
    info.plugins_directory = (w / "plugins").string();
    info.resources_directory = (w / "resources").string();
    info.downloads_directory = base::updates_dir_under(root).string();
    info.temp_directory = base::workspace_temp_dir_for(root, ws).string();
    return info;
}

std::expected<ManagerStorageInfo, std::string> get_manager_storage_info() {
    const auto settings = base::load_manager_settings();
    // Comes before any work under the root: when the save fails, no layout is prepared.
    if (auto saved = save_manager_settings(settings); !saved) return std::unexpected(saved.error());
    const auto root = base::root_directory_from(settings);
    if (auto prepared = ensure_library_layout_cached(root); !prepared) return std::unexpected(prepared.error());
    return build_manager_storage_info(root, settings.active_workspace);
}

std::expected<std::optional<std::string>, std::string> select_manager_root_directory(platform::AppHandle& app) {
    return app.pick_folder(base::foreground_window_label(app), "选择本地资料总目录或父级文件夹");
}

std::expected<bool, std::string> folder_has_entries(const std::filesystem::path& dir) {
    std::error_code ec;
    // With the error code passed in, a path whose status cannot be read also answers false here;
    // only a failed listing below becomes an error.
    if (!std::filesystem::is_directory(dir, ec)) return false;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(ec.message());
    // Opening the iterator already fetched the first entry, so the cost does not grow with the
    // folder. Hidden files count, while "." and ".." are skipped by the iterator.
    return it != std::filesystem::directory_iterator();
}

}  // namespace vantorel::library
