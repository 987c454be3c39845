#include "library/store/inspiration_migration.hpp"
#include "library/store/change_journal.hpp"

#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "base/category_names.hpp"
#include "base/file_operations.hpp"
#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/path_forms.hpp"
#include "base/path_segments.hpp"
#include "library/store/category_folders.hpp"
#include "library/store/library_database.hpp"
#include "library/store/library_states.hpp"
#include "library/store/record_store.hpp"
#include "library/store/refresh_filters.hpp"
#include "library/store/resource_rename.hpp"
#include "library/store/resource_rows.hpp"
#include "library/store/resource_vocabulary.hpp"
#include "platform/failure_log.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::library {

namespace fs = std::filesystem;

namespace {

bool migration_seen(const fs::path& workspace_dir) {
    auto seen = library::inspiration_migration_checked_paths().lock();
    if (!seen) return false;  // a poisoned set counts as empty
    return (*seen)->contains(workspace_dir.string());
}

bool is_inspiration_record(const LocalResourceFile& record) {
    return platform::trim_unicode(record.category) == base::category_inspiration;
}

bool is_section_word(std::string_view text) { return parse_inspiration_section(text).has_value(); }

// The record's section: from its renderer field, else from the kind of its file.
std::string inspiration_section_of(const LocalResourceFile& record) {
    if (auto section = parse_inspiration_section(record.renderer)) return *section;
    return inspiration_section_for_file(fs::path(std::string(platform::trim_unicode(record.file_path))));
}

bool is_existing_dir(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

bool is_existing_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// "Done" when the workspace database carries the marker; the query is finished before this
// returns, so the connection holds no read snapshot afterwards.
std::expected<bool, std::string> marker_present(sqlite3* db) {
    auto statement = SqliteStatement::prepare(db, "SELECT value FROM library_meta WHERE key = 'inspiration_shared_v2'");
    if (!statement) return std::unexpected("读取灵感资源迁移状态失败：" + statement.error());
    const int result = statement->step();
    if (result == SQLITE_ROW) return true;
    if (result == SQLITE_DONE) return false;
    return std::unexpected("读取灵感资源迁移状态失败：" + sqlite_error_text(db));
}

std::expected<void, std::string> write_marker(sqlite3* db) {
    auto statement = SqliteStatement::prepare(
        db,
        "INSERT INTO library_meta (key, value) VALUES ('inspiration_shared_v2', ?1)\n"
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    if (!statement) return std::unexpected("记录灵感资源迁移状态失败：" + statement.error());
    if (auto bound = statement->bind_text(1, std::to_string(base::unix_time_seconds())); !bound)
        return std::unexpected("记录灵感资源迁移状态失败：" + bound.error());
    if (statement->step() != SQLITE_DONE) return std::unexpected("记录灵感资源迁移状态失败：" + sqlite_error_text(db));
    return {};
}

// Moves a shared inspiration file into I/<section>/<subcategory> where its place below I (or the
// name of its folder outside I) says it belongs.
std::expected<void, std::string> sort_into_inspiration_folder(LibraryLockHeld held, LazyChangeJournal& journal,
                                                              LocalResourceFile& record,
                                                              const fs::path& inspiration_dir,
                                                              const std::string& section0) {
    if (platform::trim_unicode(record.import_mode) == "link") return {};
    const fs::path file = std::string(platform::trim_unicode(record.file_path));
    if (file.empty() || !is_existing_file(file)) return {};
    const fs::path parent = file.parent_path();
    if (parent.empty()) return {};

    std::string folder_section = section0;
    std::string subcategory;
    const auto segments = base::relative_path_segments(inspiration_dir, parent);
    if (!segments.empty()) {
        if (auto word = parse_inspiration_section(segments.front())) {
            folder_section = *word;
            if (segments.size() > 1) subcategory = segments[1];
        } else {
            subcategory = segments.front();
        }
    } else if (base::canonical_slash_path(parent) != base::canonical_slash_path(inspiration_dir)) {
        const auto name = base::path_file_name(parent);
        if (name) subcategory = std::string(platform::trim_unicode(base::lossy_utf8(*name)));
        if (is_section_word(subcategory)) subcategory.clear();
    }

    const std::string folder_name = section_folder_name(base::category_inspiration, folder_section);
    if (folder_name.empty()) return {};
    fs::path target = inspiration_dir / folder_name;
    if (!platform::trim_unicode(subcategory).empty()) target /= base::sanitize_file_name(subcategory);
    if (base::canonical_slash_path(parent) == base::canonical_slash_path(target)) return {};
    if (auto created = base::ensure_dir_created(target); !created) return std::unexpected(created.error());
    const JournaledResourceMoves journaled(journal, record, target);
    return move_resource_into_folder(held, record, target);
}

}  // namespace

std::expected<void, std::string> migrate_inspiration_to_shared(LibraryLockHeld held) {
    const fs::path workspace_dir = base::active_workspace_dir();
    if (migration_seen(workspace_dir)) return {};

    auto database = open_resource_database(workspace_dir);
    if (!database) return std::unexpected(database.error());
    auto marked = marker_present(database->get());
    if (!marked) return std::unexpected(marked.error());
    if (*marked) {
        mark_inspiration_migration_seen(workspace_dir);
        return {};
    }

    // Both lists come from their databases only: a list read from a fallback would replace the
    // rows of a database that merely could not be read this time.
    const fs::path shared_dir = base::shared_library_dir_under(base::manager_root_directory());
    auto shared = load_library_records(shared_dir);
    if (!shared) return std::unexpected(shared.error());
    auto workspace = load_library_records(workspace_dir);
    if (!workspace) return std::unexpected(workspace.error());

    const auto inspiration_dir = category_library_dir(workspace_dir, base::category_inspiration);
    const bool sorting = inspiration_dir && is_existing_dir(*inspiration_dir);
    // Each sorted file is journaled with its record before it moves.
    LazyChangeJournal journal(held, base::current_library_context(), "inspiration_migration");
    for (auto& record : *shared) {
        if (!is_inspiration_record(record)) continue;
        const std::string section0 = inspiration_section_of(record);
        if (sorting) {
            if (auto sorted = sort_into_inspiration_folder(held, journal, record, *inspiration_dir, section0); !sorted) {
                // Files moved before this one stay in their new folders; storing the list keeps
                // their records pointing at them instead of at names that no longer exist.
                platform::log_failure(replace_library_resource_records(shared_dir, *shared),
                                      "[library] could not store the records of {} after a failed sort",
                                      shared_dir.string());
                return std::unexpected(sorted.error());
            }
        }
        record.renderer = section0;
    }

    // Inspiration records that only the workspace held move into the shared list, their files
    // left where they are, so dropping them below loses no title, tag or favourite.
    std::set<std::string> shared_ids;
    for (const auto& record : *shared) shared_ids.insert(record.resource_id);
    for (const auto& record : *workspace) {
        if (!is_inspiration_record(record) || !shared_ids.insert(record.resource_id).second) continue;
        LocalResourceFile adopted = record;
        adopted.renderer = inspiration_section_of(record);
        shared->push_back(std::move(adopted));
    }
    drop_inspiration_records(*workspace);

    if (auto stored = replace_library_resource_records(shared_dir, *shared); !stored)
        return std::unexpected(stored.error());
    journal.finish();
    if (auto stored = replace_library_resource_records(workspace_dir, *workspace); !stored)
        return std::unexpected(stored.error());

    if (auto written = write_marker(database->get()); !written) return std::unexpected(written.error());
    mark_inspiration_migration_seen(workspace_dir);
    return {};
}

void mark_inspiration_migration_seen(const fs::path& workspace_dir) {
    auto seen = library::inspiration_migration_checked_paths().lock();
    if (!seen) return;
    (*seen)->insert(workspace_dir.string());
}

}  // namespace vantorel::library
