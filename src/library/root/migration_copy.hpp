// The copy of an old library folder into a new root: it never overwrites anything, reuses a file
// in the target that already has the same bytes, refuses folders that hold file-system links, and
// proves every copy equal to its source as it was hashed before copying. The files that the
// migration merges instead (library.db and every JSON file) are handed back to it.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "library/root/migration_state.hpp"

namespace vantorel::library {

// Copies the tree below `source` into `destination`, entries of each folder in ascending byte
// order of their names, depth first. Every ordinary file is copied (or an identical file already
// in the target reused) and entered into `state.copied_files` (source, SHA-256 of the source) and
// `state.path_map` (canonical source path -> final path). A file named exactly "library.db" and
// every file whose extension is "json" in any letter case is appended to `deferred` instead;
// "library.db-wal" and "library.db-shm" are skipped. A missing source copies nothing.
// Messages: "目标位置存在同名文件，请选择其他资料目录。" (a folder's destination is something else),
// "资料目录包含文件系统链接，请保留原目录并单独处理链接后重试。" (a symbolic link or a mount point below
// the source; the source itself may be one), "原文件在复制期间发生变化，原目录已保留，请重试。" (the
// copy's bytes differ from the source as hashed), the reservation's messages, the I/O error's
// text. A failure stops at once, keeps what was committed and leaves no partial file behind.
std::expected<void, std::string> copy_library_tree(LibraryMigrationState& state,
                                                   const std::filesystem::path& source,
                                                   const std::filesystem::path& destination,
                                                   std::vector<DeferredMigrationEntry>& deferred);

// A file in the destination's folder with the same bytes as `source`: the destination itself when
// it is a regular file, else the first numbered sibling in listing order ("<stem>-<n><.ext>", n an
// unsigned 32-bit decimal with one optional "+", names compared byte for byte). None when nothing
// is at the destination. Listing and comparison errors answer their text.
std::expected<std::optional<std::filesystem::path>, std::string> find_identical_existing_copy(
    const std::filesystem::path& source, const std::filesystem::path& destination);

// Whether the two files hold the same bytes, compared in 64 KiB blocks; the open or read error's
// text otherwise.
std::expected<bool, std::string> files_identical(const std::filesystem::path& a, const std::filesystem::path& b);

// Test seam: called with the source file after it was hashed and before it is copied (empty: nothing).
void set_migration_copy_hook_for_test(std::function<void(const std::filesystem::path&)> hook);

}  // namespace vantorel::library
