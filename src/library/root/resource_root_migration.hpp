// The library migration: brings the `vantorel` folder of the current root into a new root without
// deleting or overwriting anything on either side. Ordinary files are copied or reused
// (`copy_library_tree`), every library database is merged row by row into the database at the
// same place in the new root, and every JSON record file is rewritten so that its paths and
// resource ids point into the new place, then written beside, merged into or compared with the
// file already there. At the end every source is proven unchanged.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "library/root/migration_state.hpp"
#include "records/library_records.hpp"

namespace vantorel::library {

// Migrates old_root/vantorel into new_root/vantorel. The same root (equal canonical forms, or the
// same folder reached by another path) only gets its layout. A new root inside the old one is
// refused, also when it does not exist yet or is the old one's folder under another name.
// Messages: "新路径不能放在当前资料目录下，请选择同级目录或其他磁盘。", the layout's, the copy's,
// "原索引目录无效。", "目标索引目录无效。", the database messages, "目标索引核对失败，原目录已保留。",
// "目标资料路径无效。", "目标位置存在不同的资料记录，原目录已保留，请选择其他目录。",
// "资料记录无法合并，原目录已保留，请选择其他目录。", "目标资料在迁移期间发生变化，原目录已保留，请重新迁移。",
// those of `verify_migration_sources_unchanged`, and the I/O error's text. A failure keeps what was
// completed in the new root and leaves no staging file, marker or temporary folder; a repeated run
// reuses identical copies and merges records by identity, so nothing is doubled.
std::expected<LibraryMigrationState, std::string> migrate_library_folder(const std::filesystem::path& old_root,
                                                                        const std::filesystem::path& new_root);

// Hashes every copied source again and reads every merged source database again:
// "原资料在迁移期间发生变化，原目录已保留，请重新迁移。" or "原索引在迁移期间发生变化，原目录已保留，请重新迁移。"
// on a difference, the I/O or database error's text when a read fails.
std::expected<void, std::string> verify_migration_sources_unchanged(const LibraryMigrationState& state);

// The file name is exactly "installed.json", "resource-files.json", "resource-categories.json" or
// "resource-render-queue.json".
bool is_mergeable_state_file(const std::filesystem::path& path);

// The canonical `filePath`, `category`, `section`, `subcategory` and `title`, and the Blender
// asset's `kind` and `name` when the record has one, as one text that equals another exactly when
// every part does.
std::string resource_record_identity_key(const LocalResourceFile& record);

// ---- the identity of library roots ----------------------------------------------------------------

// The canonical slash form of the root without a trailing "/"; for a root that does not exist
// yet, the canonical form of its deepest existing ancestor followed by the remaining names.
std::string comparable_root_form(const std::filesystem::path& root);

// The two roots are one library: equal comparable forms, the same folder (device and inode), or
// existing `vantorel` folders that are the same folder.
bool library_roots_are_one(const std::filesystem::path& old_root, const std::filesystem::path& new_root);

// Whether the old `vantorel` folder may go after a move: the new one exists, is another folder
// than the old one, and neither it nor any folder above it is the old one.
bool old_library_folder_is_separate(const std::filesystem::path& old_data_dir,
                                    const std::filesystem::path& new_data_dir);

// ---- test seams ------------------------------------------------------------------------------------

enum class MigrationSeam {
    after_database_commit,      // path: the target library folder, after its merge committed
    before_state_file_replace,  // path: the target state file, after the merge and before its re-hash
    before_final_check,         // path: the source data folder, before the sources are checked again
};

// While an instance lives, the migration calls the hook at each seam.
class ScopedMigrationSeamForTest {
public:
    explicit ScopedMigrationSeamForTest(std::function<void(MigrationSeam, const std::filesystem::path&)> hook);
    ~ScopedMigrationSeamForTest();
    ScopedMigrationSeamForTest(const ScopedMigrationSeamForTest&) = delete;
    ScopedMigrationSeamForTest& operator=(const ScopedMigrationSeamForTest&) = delete;
};

// While an instance lives, a root's comparable form is the hook's text when it gives one (for
// tests of one folder reached under two names, where no bind mount can be made).
class ScopedRootFormForTest {
public:
    explicit ScopedRootFormForTest(std::function<std::optional<std::string>(const std::filesystem::path&)> hook);
    ~ScopedRootFormForTest();
    ScopedRootFormForTest(const ScopedRootFormForTest&) = delete;
    ScopedRootFormForTest& operator=(const ScopedRootFormForTest&) = delete;
};

}  // namespace vantorel::library
