/*
 * Turns `LocalResourceFile` records into SQLite rows and back. The whole record travels as JSON in
 * `data_json`, the other columns are filled from the same cleaned copy, and the lookups by id
 * rebuild a record from that JSON alone. A write keeps a fixed order: clean and derive the fields,
 * encode them, write the row, clear its tags, insert the new ones. Reads and deletes open their
 * own connection to one library, while a write uses the caller's. Lookups ask the active workspace
 * first and turn to the shared library for what it did not yield.
 */
#include "library/store/resource_rows.hpp"

#include <algorithm>
#include <unordered_set>

#include "base/category_names.hpp"
#include "base/folder_layout.hpp"
#include "base/path_forms.hpp"
#include "base/resource_kinds.hpp"
#include "library/store/category_folders.hpp"
#include "library/store/library_database.hpp"
#include "library/store/resource_records.hpp"
#include "library/store/resource_vocabulary.hpp"
#include "platform/unicode_text.hpp"
#include "records/json_codec.hpp"

namespace vantorel::library {

namespace {

// Parameters ?1 to ?18 follow the column list of the INSERT, which is not the table's order.
constexpr const char* upsert_sql =
    "INSERT INTO resource_files (resource_id, category, subcategory, asset_type, favorite, updated_at, "
    "created_at, downloaded_at, file_size, file_path, title, slug, file_type, datablock, renderer, "
    "is_directory, data_json, section)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)\n"
    "ON CONFLICT(resource_id) DO UPDATE SET\n"
    "category = excluded.category,\n"
    "subcategory = excluded.subcategory,\n"
    "asset_type = excluded.asset_type,\n"
    "favorite = excluded.favorite,\n"
    "updated_at = excluded.updated_at,\n"
    "created_at = excluded.created_at,\n"
    "downloaded_at = excluded.downloaded_at,\n"
    "file_size = excluded.file_size,\n"
    "file_path = excluded.file_path,\n"
    "title = excluded.title,\n"
    "slug = excluded.slug,\n"
    "file_type = excluded.file_type,\n"
    "datablock = excluded.datablock,\n"
    "renderer = excluded.renderer,\n"
    "is_directory = excluded.is_directory,\n"
    "data_json = excluded.data_json,\n"
    "section = excluded.section";

// The indexes must agree with the VALUES list of `upsert_sql`, so a column added or moved there
// needs the same change here. The text and number tables together cover 1 to 18 without a gap. A
// forgotten index would not fail at the binding: SQLite takes NULL for a parameter never bound,
// and a reused statement would still hold the previous record's value.
std::expected<void, std::string> bind_row(SqliteStatement& statement, const LocalResourceFile& copy,
                                          std::uint64_t updated_at, const std::string& data_json,
                                          bool is_directory) {
    const std::pair<int, const std::string*> texts[] = {
        {1, &copy.resource_id}, {2, &copy.category}, {3, &copy.subcategory}, {4, &copy.asset_type},
        {10, &copy.file_path},  {11, &copy.title},   {12, &copy.slug},        {13, &copy.file_type},
        {14, &copy.datablock},  {15, &copy.renderer}, {17, &data_json},       {18, &copy.section},
    };
    for (const auto& [index, text] : texts)
        if (auto bound = statement.bind_text(index, *text); !bound) return bound;
    // Flags are stored as 0 or 1. `updated_at` is the caller's argument and goes to its column
    // only; it does not alter the copy that was encoded into `data_json`.
    const std::pair<int, std::uint64_t> numbers[] = {
        {5, copy.favorite ? 1u : 0u},
        {6, updated_at},
        {7, copy.created_at},
        {8, copy.downloaded_at},
        {9, copy.file_size},
        {16, is_directory ? 1u : 0u},
    };
    for (const auto& [index, value] : numbers)
        if (auto bound = statement.bind_unsigned(index, value); !bound) return bound;
    return {};
}

// Runs a statement with the id as ?1; SQLite's text on failure.
std::expected<void, std::string> execute_for_id(sqlite3* db, const char* sql, std::string_view resource_id) {
    auto statement = SqliteStatement::prepare(db, sql);
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = statement->bind_text(1, resource_id); !bound) return bound;
    // A DELETE that matches no row also ends with SQLITE_DONE, so an unknown id counts as success.
    // A statement that yields a row would be reported as a failure, so this helper suits only
    // statements without results.
    if (statement->step() != SQLITE_DONE) return std::unexpected(sqlite_error_text(db));
    return {};
}

std::expected<void, std::string> delete_rows_in(const std::filesystem::path& library_dir,
                                                std::string_view resource_id) {
    auto db = open_resource_database(library_dir);
    if (!db) return std::unexpected(db.error());
    // The tag and embedding rows go with the row (ON DELETE CASCADE, foreign keys are on).
    if (auto deleted = execute_for_id(db->get(), "DELETE FROM resource_files WHERE resource_id = ?1", resource_id);
        !deleted)
        return std::unexpected("删除资源索引失败：" + deleted.error());
    // This statement commits separately. If it fails, the row deleted above stays deleted, and a
    // repeated call is harmless because the first DELETE then simply matches nothing.
    if (auto deleted =
            execute_for_id(db->get(), "DELETE FROM visual_search_vectors WHERE resource_id = ?1", resource_id);
        !deleted)
        return std::unexpected("删除资源向量失败：" + deleted.error());
    // Comes after the deletes: dropped any earlier, the caches could be filled again from rows
    // that are about to go.
    invalidate_library_caches(library_dir);
    return {};
}

}  // namespace

namespace {

// The statement of `slot`, prepared at its first use and reset (its bindings kept, to be bound
// anew) at every later one; SQLite's text when it cannot be prepared.
std::expected<SqliteStatement*, std::string> reusable_statement(sqlite3* db, std::optional<SqliteStatement>& slot,
                                                                const char* sql) {
    if (slot) {
        // The result is not needed here: sqlite3_reset repeats the error of the statement's
        // previous step, which `upsert` has already returned to its caller.
        sqlite3_reset(slot->get());
        return &*slot;
    }
    auto statement = SqliteStatement::prepare(db, sql);
    if (!statement) return std::unexpected(statement.error());
    // The slot is filled only after a successful prepare, so a failure leaves it empty and the
    // next record tries again. The returned pointer refers into the slot and stays good while the
    // writer keeps the statement.
    slot.emplace(std::move(*statement));
    return &*slot;
}

}  // namespace

std::expected<void, std::string> ResourceRowWriter::upsert(const LocalResourceFile& record, std::uint64_t updated_at) {
    LocalResourceFile copy = record;
    sanitize_resource_preview_paths(copy, owned_files_);
    // The renderer key has to be set before the section is derived, because for models, materials
    // and inspiration the section can fall back on `renderer`.
    copy.renderer = resource_renderer_key(copy);
    copy.section = derive_resource_section(copy);
    // Encoded after the last change to the copy, so that the JSON and the columns bound below hold
    // the same renderer, section and preview paths.
    const std::string data_json = json::to_compact(copy);

    {
        // The row comes before its tags because they refer to it by a foreign key. On a known id
        // the conflict clause updates the row in place; INSERT OR REPLACE would delete it first,
        // and the cascade would take the embedding rows along.
        auto statement = reusable_statement(db_, row_, upsert_sql);
        if (!statement) return std::unexpected("写入资源索引失败：" + statement.error());
        if (auto bound = bind_row(**statement, copy, updated_at, data_json,
                                  is_directory_record(copy, owned_files_.paths()));
            !bound)
            return std::unexpected("写入资源索引失败：" + bound.error());
        if ((*statement)->step() != SQLITE_DONE) return std::unexpected("写入资源索引失败：" + sqlite_error_text(db_));
    }

    {
        // The old tags are removed as a whole, so a tag that the record no longer carries
        // disappears, and a record without tags ends with none.
        auto cleared = reusable_statement(db_, clear_tags_, "DELETE FROM resource_tags WHERE resource_id = ?1");
        if (!cleared) return std::unexpected("更新资源标签失败：" + cleared.error());
        if (auto bound = (*cleared)->bind_text(1, copy.resource_id); !bound)
            return std::unexpected("更新资源标签失败：" + bound.error());
        if ((*cleared)->step() != SQLITE_DONE) return std::unexpected("更新资源标签失败：" + sqlite_error_text(db_));
    }

    auto insert = reusable_statement(db_, insert_tag_, "INSERT INTO resource_tags (resource_id, tag) VALUES (?1, ?2)");
    if (!insert) return std::unexpected("写入资源标签失败：" + insert.error());
    // Holds views into `copy.tags`, which must not change while the loop runs. The comparison is
    // exact after trimming: the tags " wood", "wood ", "" and "Wood" give two rows, "wood" and
    // "Wood". Only the tag rows are trimmed; `data_json` was encoded before this loop.
    std::unordered_set<std::string_view> written;
    for (const auto& tag : copy.tags) {
        const std::string_view trimmed = platform::trim_unicode(tag);
        if (trimmed.empty() || !written.insert(trimmed).second) continue;
        // SQLite refuses to bind to a statement that has been stepped and not reset, so each tag
        // starts with a reset. For the first tag it changes nothing.
        if (sqlite3_reset((*insert)->get()) != SQLITE_OK)
            return std::unexpected("写入资源标签失败：" + sqlite_error_text(db_));
        if (auto bound = (*insert)->bind_text(1, copy.resource_id); !bound)
            return std::unexpected("写入资源标签失败：" + bound.error());
        if (auto bound = (*insert)->bind_text(2, trimmed); !bound)
            return std::unexpected("写入资源标签失败：" + bound.error());
        if ((*insert)->step() != SQLITE_DONE) return std::unexpected("写入资源标签失败：" + sqlite_error_text(db_));
    }
    return {};
}

std::expected<void, std::string> upsert_resource_file_row(sqlite3* db, const LocalResourceFile& record,
                                                          std::uint64_t updated_at) {
    // The temporary writer prepares its statements and resolves its folders for this one record
    // and drops them on return; a loop over many records should keep one `ResourceRowWriter`
    // instead.
    return ResourceRowWriter(db).upsert(record, updated_at);
}

bool is_directory_record(const LocalResourceFile& record) {
    // The blank test must come first: two empty paths would compare equal, and a record with
    // neither path would pass for a folder.
    if (platform::trim_unicode(record.file_path).empty() || platform::trim_unicode(record.asset_directory).empty())
        return false;
    return base::canonical_slash_path(std::filesystem::path(record.file_path)) ==
           base::canonical_slash_path(std::filesystem::path(record.asset_directory));
}

bool is_directory_record(const LocalResourceFile& record, base::CanonicalPathCache& paths) {
    if (platform::trim_unicode(record.file_path).empty() || platform::trim_unicode(record.asset_directory).empty())
        return false;
    // Must give the same answer as the overload above. Only the source of the resolved paths
    // differs, here the cache shared by the records of one writer.
    return paths.same(std::filesystem::path(record.file_path), std::filesystem::path(record.asset_directory));
}

std::expected<LocalResourceFile, std::string> read_resource_record(const std::filesystem::path& library_dir,
                                                                   std::string_view resource_id) {
    auto db = open_resource_database(library_dir);
    if (!db) return std::unexpected(db.error());
    auto statement = SqliteStatement::prepare(db->get(), "SELECT data_json FROM resource_files WHERE resource_id = ?1");
    if (!statement) return std::unexpected("读取资源记录失败：" + statement.error());
    if (auto bound = statement->bind_text(1, resource_id); !bound)
        return std::unexpected("读取资源记录失败：" + bound.error());
    const int step = statement->step();
    // No row at all means the id is unknown here, which has its own message; any other result
    // except SQLITE_ROW is an error of the database.
    if (step == SQLITE_DONE) return std::unexpected(std::string("资源不存在或已被移动"));
    if (step != SQLITE_ROW) return std::unexpected("读取资源记录失败：" + sqlite_error_text(db->get()));
    auto record = json::from_text<LocalResourceFile>(statement->column_text(0));
    if (!record) return std::unexpected("资源记录格式无效：" + record.error());
    sanitize_resource_preview_paths(*record);
    return std::move(*record);
}

std::expected<LocalResourceFile, std::string> find_resource_record(std::string_view resource_id) {
    // Any failure moves on, not just a missing id. A record that is unreadable in the active
    // workspace is answered from the shared library if that holds the id, and the first message is
    // dropped.
    if (auto found = read_resource_record(base::active_workspace_dir(), resource_id)) return found;
    return read_resource_record(base::shared_library_dir(), resource_id);
}

namespace {

// The readable records of the ids that one library holds, into `found`; a failure to open or to
// read leaves the rest of the ids unfound, a row that does not read leaves its id unfound.
void find_records_in(const std::filesystem::path& library_dir, const std::vector<std::string>& ids,
                     std::unordered_map<std::string, LocalResourceFile>& found) {
    // Spares opening the shared library when the active workspace has already yielded every id.
    if (ids.empty()) return;
    auto db = open_resource_database(library_dir);
    if (!db) return;
    (void)visit_json_rows_of_ids(db->get(), ids, [&](std::string resource_id, std::string data_json)
                                     -> std::expected<void, std::string> {
        auto record = json::from_text<LocalResourceFile>(data_json);
        // Reports success for an unreadable row so that one damaged record does not end the visit
        // of the others.
        if (!record) return {};
        sanitize_resource_preview_paths(*record);
        found.insert_or_assign(std::move(resource_id), std::move(*record));
        return {};
    });
}

}  // namespace

std::unordered_map<std::string, LocalResourceFile> find_resource_records(const std::vector<std::string>& ids) {
    std::unordered_map<std::string, LocalResourceFile> found;
    find_records_in(base::active_workspace_dir(), ids, found);
    std::vector<std::string> rest;
    // Example: for the ids a, b and c, with a readable and b damaged in the active workspace,
    // `rest` is b and c. Since a is not asked for again, the shared library cannot replace the
    // workspace's record.
    for (const auto& id : ids)
        if (!found.contains(id)) rest.push_back(id);
    find_records_in(base::shared_library_dir(), rest, found);
    return found;
}

std::expected<std::vector<LocalResourceFile>, std::string> load_library_records(
    const std::filesystem::path& library_dir) {
    auto db = open_resource_database(library_dir);
    if (!db) return std::unexpected(db.error());
    return read_all_resource_records(db->get());
}

std::expected<std::vector<std::pair<std::string, std::string>>, std::string> read_resource_json_rows(
    const std::filesystem::path& library_dir) {
    auto db = open_resource_database(library_dir);
    if (!db) return std::unexpected(db.error());
    // The JSON is handed out as stored: it is neither decoded nor are its preview paths cleaned,
    // so rows that `read_resource_record` would reject are included.
    auto statement =
        SqliteStatement::prepare(db->get(), "SELECT resource_id,data_json FROM resource_files ORDER BY resource_id");
    if (!statement) return std::unexpected(statement.error());
    std::vector<std::pair<std::string, std::string>> rows;
    for (;;) {
        const int step = statement->step();
        if (step == SQLITE_DONE) return rows;
        // A failure part way discards the rows gathered so far; the caller gets the full list or
        // an error.
        if (step != SQLITE_ROW) return std::unexpected(sqlite_error_text(db->get()));
        rows.emplace_back(statement->column_text(0), statement->column_text(1));
    }
}

std::expected<void, std::string> delete_resource_rows(std::string_view resource_id) {
    // An id missing from the workspace still counts as done, so the shared library is reached;
    // only a real failure ends the call here.
    if (auto done = delete_rows_in(base::active_workspace_dir(), resource_id); !done) return done;
    return delete_rows_in(base::shared_library_dir(), resource_id);
}

bool is_plugin_record(const LocalResourceFile& record) {
    // Either sign is enough. The type is compared without regard to ASCII case, the category
    // exactly.
    if (platform::equals_ignore_ascii_case(platform::trim_unicode(record.asset_type), "plugin")) return true;
    return platform::trim_unicode(record.category) == base::category_plugin;
}

bool is_shared_library_resource(const LocalResourceFile& record) {
    const std::string_view category = platform::trim_unicode(record.category);
    // A non-blank category decides alone. The asset type is then not looked at, even if it says
    // hdr or texture.
    if (!category.empty()) return is_shared_category(category);
    const std::string kind = base::normalize_resource_kind(record.asset_type, "");
    return kind == "hdr" || kind == "texture";
}

}  // namespace vantorel::library
