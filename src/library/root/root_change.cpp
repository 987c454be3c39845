/*
 * Changes the folder that holds the library and, when asked, removes the old copy afterwards. Both
 * entry points end in `change_library_root`, which takes the migration and library locks, refuses
 * while render, preview or conversion work is going on, and then runs the guarded change. That
 * change copies the data first, prepares the layout, saves the settings and opens the new folder
 * to the webview; a failure in the last two puts the old settings back. Deleting the old library
 * comes last, and trouble there is reported as a warning inside a successful result.
 */
#include "library/root/root_change.hpp"
#include "library/store/temp_sweep.hpp"

#include <sys/stat.h>

#include <exception>
#include <mutex>
#include <utility>

#include "base/file_operations.hpp"
#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/manager_settings.hpp"
#include "library/root/library_layout.hpp"
#include "library/root/resource_root_migration.hpp"
#include "library/root/root_choice.hpp"
#include "library/root/settings_save.hpp"
#include "library/store/library_access.hpp"
#include "library/store/library_states.hpp"
#include "platform/failure_log.hpp"
#include "platform/shell.hpp"
#include "preview/files/preview_caches.hpp"
#include "preview/files/preview_states.hpp"

namespace vantorel::library {

namespace fs = std::filesystem;

namespace {

// Shared by three refusals: another migration holds the lock, a preview task is unfinished, or a
// render or material conversion is running.
constexpr const char* kBusyMigrating = "资源正在处理，请完成后再迁移资料目录。";
constexpr const char* kRenderStateBusy = "渲染队列正在更新，请稍后重试。";
constexpr const char* kPreviewQueueBusy = "预览队列正在更新，请稍后重试。";
constexpr const char* kEmptyRoot = "请选择一个本地资料总路径";
constexpr const char* kRelativeRoot = "请使用绝对路径作为本地资料总路径";
constexpr const char* kBadProfile = "不支持的性能缓存模式";
constexpr const char* kEmptyParent = "请选择保存位置";
constexpr const char* kRelativeParent = "请选择一个有效的本地目录";
constexpr const char* kRestoreFailed = "资料已保留，但保存目录设置失败，请重新打开管理器并确认资料目录：";
constexpr const char* kSameFolder = "新旧资料目录是同一个文件夹，原目录已保留。";
constexpr const char* kUnexpectedFailure = "迁移资料目录失败：";

// Guards the two hooks below. Callers copy a hook out under this lock and run the copy after
// releasing it, so a hook may itself set or clear hooks without deadlocking.
std::mutex hooks_mutex;
LibraryAssetScopeHook asset_scope_hook;
std::function<std::expected<void, std::string>(const fs::path&)> removal_seam;

std::expected<void, std::string> allow_library_assets(platform::AppHandle& app) {
    LibraryAssetScopeHook hook;
    {
        std::lock_guard lock(hooks_mutex);
        hook = asset_scope_hook;
    }
    // A set hook replaces the webview call entirely; the default runs only while the hook is
    // empty.
    if (hook) return hook(app);
    auto allowed = allow_manager_data_dir_for_webview(app);
    if (!allowed) return std::unexpected(allowed.error());
    return {};
}

std::expected<void, std::string> remove_path(const fs::path& path) {
    std::function<std::expected<void, std::string>(const fs::path&)> seam;
    {
        std::lock_guard lock(hooks_mutex);
        seam = removal_seam;
    }
    return seam ? seam(path) : base::remove_path_if_exists(path);
}

// Steps 3 to 5: the render and preview states, each tried without waiting and released at once.
std::expected<void, std::string> check_render_and_preview_work() {
    bool render_run = false;
    {
        auto rendering = preview::active_render_workspace().try_lock();
        if (!rendering) return std::unexpected(kRenderStateBusy);
        // Only the flag leaves this block, so the render workspace is already released when the
        // preview queue is locked and the two are never held together here.
        render_run = (*rendering)->has_value();
    }
    {
        auto queue = preview::local_preview_queue().try_lock();
        if (!queue) return std::unexpected(kPreviewQueueBusy);
        // A task with any other status does not block the change.
        for (const auto& task : (*queue)->tasks)
            if (task.status == "processing" || task.status == "rendering" || task.status == "queued")
                return std::unexpected(kBusyMigrating);
    }
    if (render_run || material_conversion_running().load()) return std::unexpected(kBusyMigrating);
    return {};
}

// Steps 6 to 16, with both guards held by the caller.
std::expected<ManagerStorageInfo, std::string> change_root_guarded(platform::AppHandle& app, std::string_view root_text,
                                                                   const std::optional<std::string>& migration_mode,
                                                                   const std::optional<std::string>& profile) {
    const std::string root = base::clean_root_text(root_text);
    if (root.empty()) return std::unexpected(kEmptyRoot);
    if (!root.starts_with('/')) return std::unexpected(kRelativeRoot);
    std::optional<std::string> chosen_profile;
    if (profile) {
        // No profile keeps the stored one, while a given but blank profile matches neither name
        // and is refused.
        chosen_profile = std::string(base::trim_unicode_whitespace(*profile));
        if (*chosen_profile != "standard" && *chosen_profile != "highPerformance") return std::unexpected(kBadProfile);
    }

    // The settings and the old root are read before anything is saved: the first is what a failed
    // switch restores, the second is still needed for the removal at the end.
    const ManagerSettings original = base::load_manager_settings();
    const fs::path old_root = base::manager_root_directory();
    const fs::path new_root = root;
    // What an earlier run that was killed left in the new library (partial copies, name markers
    // that would push copies onto other names, staging folders) goes before this run and again
    // after it.
    sweep_own_temp_files(new_root / "vantorel", true);
    auto migrated = migrate_library_folder(old_root, new_root);
    sweep_own_temp_files(new_root / "vantorel", true);
    // The result is looked at only after the second sweep, so a failed migration is swept as well.
    if (!migrated) return std::unexpected(migrated.error());

    // Starting from a copy carries over every setting that is not replaced here.
    ManagerSettings changed = original;
    changed.root_directory = root;
    changed.active_workspace = base::normalize_workspace_name(original.active_workspace);
    if (chosen_profile) changed.preview_cache_profile = *chosen_profile;
    // Runs before the save, so a layout failure returns with the settings still naming the old
    // root.
    if (auto prepared = ensure_library_layout_cached(new_root); !prepared) return std::unexpected(prepared.error());

    std::expected<void, std::string> switched = save_manager_settings(changed);
    if (switched) switched = allow_library_assets(app);
    if (!switched) {
        // If the restore fails too, the message still carries the error that stopped the switch,
        // behind a prefix asking the user to check the folder.
        if (auto restored = save_manager_settings(original); !restored)
            return std::unexpected(kRestoreFailed + switched.error());
        // A failure to allow the old library again is only logged; the caller gets the switch
        // error.
        platform::log_failure(allow_library_assets(app), "[library] unable to allow the restored library {}",
                              base::manager_root_directory().string());
        return std::unexpected(switched.error());
    }

    ManagerStorageInfo info = build_manager_storage_info(new_root, changed.active_workspace);
    info.migration_warning.clear();
    // The settings already name the new root here, so every problem becomes a warning. The old
    // folder goes only after its sources prove unchanged and the new folder proves to lie outside
    // it; swapping these steps could delete the only good copy.
    if (normalize_migration_mode(migration_mode) == "move" && !library_roots_are_one(old_root, new_root)) {
        const fs::path old_data = old_root / "vantorel";
        if (auto unchanged = verify_migration_sources_unchanged(*migrated); !unchanged)
            info.migration_warning = unchanged.error();
        else if (!old_library_folder_is_separate(old_data, new_root / "vantorel"))
            info.migration_warning = kSameFolder;
        else
            info.migration_warning = remove_old_library_folder(old_data);
    }
    return info;
}

}  // namespace

// Deletion needs an explicit request: " move " gives "move", while "MOVE", blank text and no value
// all give "copy".
std::string normalize_migration_mode(std::optional<std::string_view> mode) {
    return mode && base::trim_unicode_whitespace(*mode) == "move" ? "move" : "copy";
}

// Returns an empty text when the folder was removed or did not exist, otherwise the warning to
// show. `lstat` does not follow links, so a dangling link still counts as present.
std::string remove_old_library_folder(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return {};
    auto removed = remove_path(path);
    if (removed) return {};
    return "原有文件已迁移到新目录，但旧目录删除失败：" + removed.error() +
           "。可能有文件正在被占用，请重启系统后手动删除旧目录：" + path.string();
}

std::expected<ManagerStorageInfo, std::string> change_library_root(platform::AppHandle& app, std::string_view root,
                                                                   std::optional<std::string> migration_mode,
                                                                   std::optional<std::string> preview_cache_profile) {
    // Both locks are tried without waiting, so a busy library gives a message at once, and both
    // guards live until the function returns.
    auto migration = library_migration_lock().try_lock();
    if (!migration) return std::unexpected(kBusyMigrating);
    auto library = try_lock_resource_library();
    if (!library) return std::unexpected(library.error());
    // An exception leaving while the migration lock is held would poison it for the rest of the
    // process and block every later library call: it becomes this change's message instead.
    try {
        if (auto idle = check_render_and_preview_work(); !idle) return std::unexpected(idle.error());
        return change_root_guarded(app, root, migration_mode, preview_cache_profile);
    } catch (const std::exception& error) {
        return std::unexpected(kUnexpectedFailure + std::string(error.what()));
    }
}

std::expected<ManagerStorageInfo, std::string> change_library_root_from_parent(
    platform::AppHandle& app, std::string_view parent_directory, std::string_view folder_name,
    std::optional<std::string> migration_mode, std::optional<std::string> preview_cache_profile) {
    const std::string parent = base::clean_root_text(parent_directory);
    if (parent.empty()) return std::unexpected(kEmptyParent);
    if (!parent.starts_with('/')) return std::unexpected(kRelativeParent);
    std::string name(base::trim_unicode_whitespace(folder_name));
    if (name.empty()) name = "vantorel";
    const std::string safe = base::sanitize_file_name(name);
    // The library sits in a `vantorel` folder under the root, so choosing that name, in any letter
    // case, means the parent itself. Parent "/data" with "Vantorel" gives root "/data" and library
    // "/data/vantorel", not "/data/vantorel/vantorel".
    const bool parent_itself = safe.size() == 8 && base::ascii_lowercase(safe) == "vantorel";
    const fs::path root = parent_itself ? fs::path(parent) : fs::path(parent) / safe;
    return change_library_root(app, root.string(), std::move(migration_mode), std::move(preview_cache_profile));
}

// Replaces any earlier hook; passing an empty one brings back the default webview call.
void set_library_asset_scope_hook(LibraryAssetScopeHook hook) {
    std::lock_guard lock(hooks_mutex);
    asset_scope_hook = std::move(hook);
}

ScopedOldLibraryRemovalForTest::ScopedOldLibraryRemovalForTest(
    std::function<std::expected<void, std::string>(const fs::path&)> remove) {
    std::lock_guard lock(hooks_mutex);
    removal_seam = std::move(remove);
}

// Clears the seam instead of bringing back an earlier one, so instances must not overlap.
ScopedOldLibraryRemovalForTest::~ScopedOldLibraryRemovalForTest() {
    std::lock_guard lock(hooks_mutex);
    removal_seam = nullptr;
}

}  // namespace vantorel::library
