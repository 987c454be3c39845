/*
 * Brings one file of an older library into the current one without overwriting what is there.
 * merge_legacy_library_file chooses the way: two databases are merged row by row, state files
 * entry by entry, identical files are skipped, and the rest is copied, under a free name if the
 * target is taken. A database that is copied whole first has its write-ahead log folded in,
 * because the log files themselves are never copied.
 */
#include "library/root/legacy_library_merge.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "base/file_io.hpp"
#include "base/file_operations.hpp"
#include "base/file_utils.hpp"
#include "base/path_forms.hpp"
#include "base/pending_temp_file.hpp"
#include "library/root/migration_copy.hpp"
#include "library/root/state_file_merge.hpp"
#include "library/store/library_database.hpp"
#include "library/store/library_file_utils.hpp"
#include "library/store/resource_records.hpp"
#include "library/store/resource_rows.hpp"
#include "platform/errno_text.hpp"

namespace vantorel::library {

namespace fs = std::filesystem;

namespace {

using Done = std::expected<void, std::string>;

// Uses lstat, so a symbolic link is described as itself and never counts as a regular file. Any
// failure gives none, not only a missing entry.
std::optional<struct stat> entry_info(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return info;
}

bool is_regular(const fs::path& path) {
    const auto info = entry_info(path);
    return info && S_ISREG(info->st_mode);
}

// The folder that holds the path; none for a root or an empty path.
std::optional<fs::path> parent_folder(const fs::path& path) {
    if (!path.has_relative_path()) return std::nullopt;
    return path.parent_path();
}

// The library folder of a records/library.db path: the parent of its folder.
std::optional<fs::path> library_folder_of(const fs::path& database) {
    // "/data/lib/records/library.db" gives "/data/lib/records" and then "/data/lib". A bare
    // "library.db" has an empty folder, whose parent is none, so the caller refuses it.
    const auto records = parent_folder(database);
    if (!records) return std::nullopt;
    return parent_folder(*records);
}

// The key depends on the library folder, so each record must be keyed against its own library:
// source records with the source folder, target records with the target folder.
std::string path_key(const LocalResourceFile& record, const fs::path& library_dir) {
    return base::relative_path_key(record.file_path, library_dir);
}

// Adds the source records whose id and path are both new to the target; on a clash the target's
// record stays. The rows go in as one transaction, so a failed merge adds none of them.
Done merge_database_rows(const fs::path& source, const fs::path& destination) {
    const auto source_dir = library_folder_of(source);
    if (!source_dir) return std::unexpected(std::string("源资源数据库路径无效"));
    const auto target_dir = library_folder_of(destination);
    if (!target_dir) return std::unexpected(std::string("目标资源数据库路径无效"));

    auto source_records = load_library_records(*source_dir);
    if (!source_records) return std::unexpected(source_records.error());
    auto db = open_resource_database(*target_dir);
    if (!db) return std::unexpected(db.error());
    auto target_records = read_all_resource_records(db->get());
    if (!target_records) return std::unexpected(target_records.error());

    std::set<std::string> ids;
    std::set<std::string> paths;
    for (const auto& record : *target_records) {
        ids.insert(record.resource_id);
        // Empty keys are left out, otherwise one target record without a key would block every
        // source record without one.
        if (auto key = path_key(record, *target_dir); !key.empty()) paths.insert(std::move(key));
    }
    std::vector<const LocalResourceFile*> selected;
    for (const auto& record : *source_records) {
        if (ids.contains(record.resource_id) || paths.contains(path_key(record, *source_dir))) continue;
        // Points into source_records, which must stay alive and unchanged until the rows are
        // written.
        selected.push_back(&record);
    }
    if (selected.empty()) return {};

    // IMMEDIATE takes the write lock at the start, so a busy database fails here rather than at
    // the first row.
    if (auto begun = execute_batch(db->get(), "BEGIN IMMEDIATE"); !begun)
        return std::unexpected("开始合并资源数据库失败：" + begun.error());
    const std::uint64_t now = base::unix_time_seconds();
    ResourceRowWriter rows(db->get());
    for (const auto* record : selected) {
        if (auto written = rows.upsert(*record, now); !written) {
            sqlite3_exec(db->get(), "ROLLBACK", nullptr, nullptr, nullptr);
            return std::unexpected(written.error());
        }
    }
    file_pending_search_rows(db->get());
    if (auto committed = execute_batch(db->get(), "COMMIT"); !committed) {
        // A failed COMMIT can leave the transaction open or already ended. Autocommit reads 0 only
        // while it is open, and only then is there something to roll back.
        if (sqlite3_get_autocommit(db->get()) == 0) sqlite3_exec(db->get(), "ROLLBACK", nullptr, nullptr, nullptr);
        return std::unexpected("提交资源数据库合并失败：" + committed.error());
    }
    // Done only after the commit, so that a reload finds the new rows.
    invalidate_library_caches(*target_dir);
    return {};
}

// Moves what the database's write-ahead log holds into the database file, so that a copy of
// that one file is complete. Nothing to do without a log; a file that is no database is copied
// as it is.
Done checkpoint_database(const fs::path& database) {
    const auto log = entry_info(fs::path(database.native() + "-wal"));
    if (!log || !S_ISREG(log->st_mode) || log->st_size == 0) return {};
    sqlite3* raw = nullptr;
    // Without the create flag, a missing database is an error instead of a new empty file.
    const int opened = sqlite3_open_v2(database.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    // Takes the handle before the result is checked, because SQLite can return one that needs
    // closing even when opening fails.
    ResourceDatabase db(raw);
    if (opened != SQLITE_OK) return std::unexpected("整理旧版资源数据库失败：" + sqlite_error_text(raw));
    // Lets the read and the checkpoint wait up to five seconds for other connections before they
    // fail as busy.
    sqlite3_busy_timeout(raw, 5000);
    // A first read opens the file and its log; a checkpoint before that finds nothing to do.
    const int read = sqlite3_exec(raw, "SELECT COUNT(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    if (read == SQLITE_NOTADB) return {};
    if (read != SQLITE_OK) return std::unexpected("整理旧版资源数据库失败：" + sqlite_error_text(raw));
    // TRUNCATE also cuts the log to zero bytes once its content is in the database, so a repeated
    // run returns at the size check above.
    if (sqlite3_wal_checkpoint_v2(raw, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) != SQLITE_OK)
        return std::unexpected("整理旧版资源数据库失败：" + sqlite_error_text(raw));
    return {};
}

// Copies the file to a free target: into a temporary file beside it, flushed, then renamed onto
// the target without replacing anything, so that an interrupted copy leaves no partial file
// under the target's name.
Done copy_file_to(const fs::path& source, const fs::path& target) {
    if (auto made = base::ensure_dir_created(target.parent_path()); !made) return std::unexpected(made.error());
    auto temp = base::create_temp_file_beside(target);
    if (!temp) return std::unexpected(temp.error());
    const fs::path temp_path = *temp->guard.path();
    if (auto copied = base::copy_file_contents(source, temp_path); !copied) return std::unexpected(copied.error());
    // The content must reach the disk before the rename; otherwise a crash could leave the final
    // name on an incomplete file.
    if (auto synced = base::sync_fd(temp->file.get(), temp_path); !synced)
        return std::unexpected(base::error_text(synced.error()));
    if (auto closed = temp->file.close(); !closed) return std::unexpected(base::error_text(closed.error()));
    if (auto committed = base::commit_temp_file_no_replace(std::move(temp->guard), target); !committed)
        return std::unexpected(committed.error());
    // The rename is an entry in the folder, so the folder is flushed too, to make the new name
    // last through a crash.
    if (auto synced = base::sync_folder(target.parent_path()); !synced)
        return std::unexpected(base::error_text(synced.error()));
    return {};
}

}  // namespace

// A source that is missing or not a regular file counts as done, not as an error.
Done merge_legacy_library_file(const fs::path& source, const fs::path& destination) {
    const auto info = entry_info(source);
    if (!info || !S_ISREG(info->st_mode)) return {};
    const std::string name = source.filename().native();
    // Tested before the general path, so an existing database is never treated as an ordinary file
    // that gets a second name.
    if (name == "library.db" && is_regular(destination)) return merge_database_rows(source, destination);
    if (name == "library.db-wal" || name == "library.db-shm") return {};

    fs::path target = destination;
    if (const auto existing = entry_info(destination)) {
        if (S_ISREG(existing->st_mode)) {
            // A state file both sides hold is merged entry by entry.
            auto merged = merge_state_file(source, destination);
            if (!merged) return std::unexpected(merged.error());
            // False means the file was not merged as a state file, so it goes on to the comparison
            // below.
            if (*merged) return {};
        }
        // Sizes are compared first, to avoid reading both files: 4096 against 5000 bytes goes
        // straight to a free name, while 4096 against 4096 is decided by content.
        if (S_ISREG(existing->st_mode) && existing->st_size == info->st_size) {
            auto same = files_identical(source, destination);
            if (!same) return std::unexpected(same.error());
            if (*same) return {};
        }
        target = unique_available_path(destination);
    }
    if (name == "library.db") {
        // Must come before the copy, which takes only the database file and would miss rows still
        // in the log.
        if (auto checkpointed = checkpoint_database(source); !checkpointed) return checkpointed;
    }
    return copy_file_to(source, target);
}

}  // namespace vantorel::library
