// Changing the library root: the migration into the new root, the settings switch with its
// restore, the asset scope, the storage information of the new root and, for a move, the removal
// of the old `vantorel` folder once the migration is proven complete.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "records/settings_records.hpp"

namespace vantorel::platform {
class AppHandle;
}

namespace vantorel::library {

// "move" for a text that is exactly "move" once trimmed; "copy" for anything else and for none.
std::string normalize_migration_mode(std::optional<std::string_view> mode);

// Removes the folder (or file) at the path and answers "" when that succeeded or nothing was
// there; otherwise "原有文件已迁移到新目录，但旧目录删除失败：<error>。可能有文件正在被占用，请重启系统后
// 手动删除旧目录：<path>". Never fails.
std::string remove_old_library_folder(const std::filesystem::path& path);

// The root change. Busy checks first, each without waiting and in this order: another root change
// or a poisoned migration lock, the library lock, the render queue's state, the preview queue and
// its unfinished previews, a render run or the material conversion worker. Then the root (white
// space and quotes trimmed; empty or relative refused), the preview cache profile ("standard" or
// "highPerformance" once trimmed), the migration, the layout of the new root, the settings save
// and the asset scope (the old settings put back when either fails), and the storage information of
// the new root. With "move" and a root that is really another folder, the old `vantorel` folder is
// removed after the sources were proven unchanged again; otherwise, or when that fails,
// `migrationWarning` says why it stayed. Both guards are held until the answer.
std::expected<ManagerStorageInfo, std::string> change_library_root(platform::AppHandle& app, std::string_view root,
                                                                   std::optional<std::string> migration_mode,
                                                                   std::optional<std::string> preview_cache_profile);

// The new root built from a parent folder and a folder name ("vantorel" in any letter case, or a
// blank name, means the parent itself), then `change_library_root`. "请选择保存位置" for a blank
// parent, "请选择一个有效的本地目录" for a relative one.
std::expected<ManagerStorageInfo, std::string> change_library_root_from_parent(
    platform::AppHandle& app, std::string_view parent_directory, std::string_view folder_name,
    std::optional<std::string> migration_mode, std::optional<std::string> preview_cache_profile);

// The program's top layer opens the asset protocol to the library through this hook, filled at
// start-up; without it only the data folder is allowed.
using LibraryAssetScopeHook = std::function<std::expected<void, std::string>(platform::AppHandle&)>;
void set_library_asset_scope_hook(LibraryAssetScopeHook hook);

// Test seam: while an instance lives, the removal of the old folder runs the hook instead.
class ScopedOldLibraryRemovalForTest {
public:
    explicit ScopedOldLibraryRemovalForTest(
        std::function<std::expected<void, std::string>(const std::filesystem::path&)> remove);
    ~ScopedOldLibraryRemovalForTest();
    ScopedOldLibraryRemovalForTest(const ScopedOldLibraryRemovalForTest&) = delete;
    ScopedOldLibraryRemovalForTest& operator=(const ScopedOldLibraryRemovalForTest&) = delete;
};

}  // namespace vantorel::library
