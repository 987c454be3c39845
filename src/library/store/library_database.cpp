#include "library/store/library_database.hpp"
#include "base/folder_layout.hpp"
#include "library/store/change_journal.hpp"
#include "library/store/temp_sweep.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "base/sqlite_vec.hpp"
#include "library/store/legacy_records.hpp"
#include "library/store/library_states.hpp"
#include "library/store/resource_rows.hpp"
#include "records/json_codec.hpp"

namespace vantorel::library {

namespace {

// ---- test seam -------------------------------------------------------------------------------

std::mutex& observer_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::function<void(sqlite3*)>& open_observer() {
    static std::function<void(sqlite3*)> observer;
    return observer;
}

void notify_open_observer(sqlite3* db) {
    std::function<void(sqlite3*)> observer;
    {
        std::lock_guard lock(observer_mutex());
        observer = open_observer();
    }
    if (observer) observer(db);
}

// ---- schema ----------------------------------------------------------------------------------

// Journal settings, the four tables, the vector table and the first eight indexes.
constexpr const char* schema_script = R"sql(PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
CREATE TABLE IF NOT EXISTS library_meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS resource_files (
    resource_id TEXT PRIMARY KEY,
    category TEXT NOT NULL,
    subcategory TEXT NOT NULL DEFAULT '',
    asset_type TEXT NOT NULL DEFAULT '',
    favorite INTEGER NOT NULL DEFAULT 0,
    updated_at INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL DEFAULT 0,
    file_size INTEGER NOT NULL DEFAULT 0,
    file_path TEXT NOT NULL,
    renderer TEXT NOT NULL DEFAULT '',
    data_json TEXT NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS resource_tags (
    resource_id TEXT NOT NULL REFERENCES resource_files(resource_id) ON DELETE CASCADE,
    tag TEXT NOT NULL,
    PRIMARY KEY (resource_id, tag)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS visual_search_embeddings (
    resource_id TEXT PRIMARY KEY REFERENCES resource_files(resource_id) ON DELETE CASCADE,
    preview_path TEXT NOT NULL,
    preview_size INTEGER NOT NULL,
    preview_modified_at INTEGER NOT NULL,
    model_version TEXT NOT NULL,
    embedding BLOB NOT NULL
) WITHOUT ROWID;
CREATE VIRTUAL TABLE IF NOT EXISTS visual_search_vectors USING vec0(
    resource_id TEXT PRIMARY KEY,
    embedding FLOAT[512] distance_metric=cosine,
    category TEXT,
    model_version TEXT
);
CREATE INDEX IF NOT EXISTS idx_resource_category
ON resource_files(category, subcategory);
CREATE INDEX IF NOT EXISTS idx_resource_asset_type
ON resource_files(asset_type);
CREATE INDEX IF NOT EXISTS idx_resource_favorite
ON resource_files(favorite);
CREATE INDEX IF NOT EXISTS idx_resource_updated
ON resource_files(updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_resource_created
ON resource_files(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_resource_file_size
ON resource_files(file_size);
CREATE INDEX IF NOT EXISTS idx_resource_file_path
ON resource_files(file_path);
CREATE INDEX IF NOT EXISTS idx_resource_tag
ON resource_tags(tag);
)sql";

// The columns that later versions added to resource_files, in the order they are added.
struct AddedColumn {
    const char* name;
    const char* declaration;
};
constexpr std::array<AddedColumn, 8> added_columns{{
    {"section", "TEXT NOT NULL DEFAULT ''"},
    {"downloaded_at", "INTEGER NOT NULL DEFAULT 0"},
    {"title", "TEXT NOT NULL DEFAULT ''"},
    {"slug", "TEXT NOT NULL DEFAULT ''"},
    {"file_type", "TEXT NOT NULL DEFAULT ''"},
    {"datablock", "TEXT NOT NULL DEFAULT ''"},
    {"renderer", "TEXT NOT NULL DEFAULT ''"},
    {"is_directory", "INTEGER NOT NULL DEFAULT 0"},
}};

// The indexes over the added columns, and the schema version. The listing index holds every column
// that the view of both libraries filters, orders or searches on besides the record itself, so
// its key scans never read a table row (whose record spills into overflow pages). The id index
// holds the ids alone, in their order: a list of every id reads it instead of the table's pages.
// The four category listing indexes hold the same columns behind a category and one page order
// each (download time, creation time, size, title, each followed by the title and id that break
// its ties), so that a page of one category, with any filter or search, is read from one of them
// in its order without a table row or a sort of the whole category. An older program that opens
// the database keeps them in step like any other index.
constexpr const char* index_script = R"sql(CREATE INDEX IF NOT EXISTS idx_resource_section_tag
ON resource_files(category, section, subcategory, is_directory, downloaded_at DESC);
CREATE INDEX IF NOT EXISTS idx_resource_title
ON resource_files(title COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS idx_resource_slug
ON resource_files(slug COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS idx_resource_downloaded
ON resource_files(downloaded_at DESC);
CREATE INDEX IF NOT EXISTS idx_resource_category_downloaded
ON resource_files(category, subcategory, downloaded_at DESC);
CREATE INDEX IF NOT EXISTS idx_resource_category_renderer_downloaded
ON resource_files(category, renderer, downloaded_at DESC);
CREATE INDEX IF NOT EXISTS idx_resource_page_category_directory_updated
ON resource_files(category, subcategory, is_directory, downloaded_at DESC, resource_id);
CREATE INDEX IF NOT EXISTS idx_resource_page_category_directory_updated_v2
ON resource_files(category, subcategory, is_directory, downloaded_at DESC, title COLLATE NOCASE, resource_id);
CREATE INDEX IF NOT EXISTS idx_resource_page_category_directory_downloaded_v3
ON resource_files(category, is_directory, downloaded_at DESC, title COLLATE NOCASE, resource_id);
CREATE INDEX IF NOT EXISTS idx_resource_page_category_downloaded_v4
ON resource_files(category, downloaded_at DESC, title COLLATE NOCASE, resource_id);
CREATE INDEX IF NOT EXISTS idx_resource_counts_directory_category_subcategory
ON resource_files(is_directory, category, subcategory);
CREATE INDEX IF NOT EXISTS idx_resource_directory
ON resource_files(is_directory);
CREATE INDEX IF NOT EXISTS idx_resource_listing_keys
ON resource_files(downloaded_at DESC, title COLLATE NOCASE, resource_id, created_at, file_size, is_directory,
                  category, section, subcategory, renderer, favorite, asset_type, slug, file_type, datablock);
CREATE INDEX IF NOT EXISTS idx_resource_ids
ON resource_files(resource_id);
CREATE INDEX IF NOT EXISTS idx_resource_category_downloaded_listing
ON resource_files(category, downloaded_at DESC, title COLLATE NOCASE, resource_id, created_at, file_size, is_directory,
                  section, subcategory, renderer, favorite, asset_type, slug, file_type, datablock);
CREATE INDEX IF NOT EXISTS idx_resource_category_created_listing
ON resource_files(category, created_at DESC, title COLLATE NOCASE, resource_id, downloaded_at, file_size, is_directory,
                  section, subcategory, renderer, favorite, asset_type, slug, file_type, datablock);
CREATE INDEX IF NOT EXISTS idx_resource_category_size_listing
ON resource_files(category, file_size DESC, title COLLATE NOCASE, resource_id, downloaded_at, created_at, is_directory,
                  section, subcategory, renderer, favorite, asset_type, slug, file_type, datablock);
CREATE INDEX IF NOT EXISTS idx_resource_category_title_listing
ON resource_files(category, title COLLATE NOCASE, resource_id, downloaded_at, created_at, file_size, is_directory,
                  section, subcategory, renderer, favorite, asset_type, slug, file_type, datablock);
PRAGMA user_version = 6;
)sql";

constexpr const char* orphan_vectors_sql =
    "DELETE FROM visual_search_vectors\n"
    "WHERE resource_id NOT IN (SELECT resource_id FROM resource_files)";

// The number of rows of each (category, subcategory, is_directory) of resource_files, kept in
// step by triggers inside the database, so that every program that writes rows (an older build
// too) keeps it right; the totals of a page whose filter reads only these columns are summed from
// it instead of counting the rows. The columns take the same affinities as those of
// resource_files, so a key equals a row's values exactly when the row's columns equal them. An
// update moves the old key's row to the new key, changed or not.
constexpr const char* row_counts_table_sql = R"sql(CREATE TABLE IF NOT EXISTS resource_row_counts (
    category TEXT NOT NULL,
    subcategory TEXT NOT NULL,
    is_directory INTEGER NOT NULL,
    row_count INTEGER NOT NULL,
    PRIMARY KEY (category, subcategory, is_directory)
) WITHOUT ROWID;
DELETE FROM resource_row_counts;
INSERT INTO resource_row_counts (category, subcategory, is_directory, row_count)
SELECT category, subcategory, is_directory, COUNT(*) FROM resource_files GROUP BY category, subcategory, is_directory;
CREATE TRIGGER IF NOT EXISTS resource_row_counts_after_insert AFTER INSERT ON resource_files BEGIN
    INSERT INTO resource_row_counts (category, subcategory, is_directory, row_count)
    VALUES (NEW.category, NEW.subcategory, NEW.is_directory, 1)
    ON CONFLICT (category, subcategory, is_directory) DO UPDATE SET row_count = row_count + 1;
END;
CREATE TRIGGER IF NOT EXISTS resource_row_counts_after_delete AFTER DELETE ON resource_files BEGIN
    UPDATE resource_row_counts SET row_count = row_count - 1
    WHERE category = OLD.category AND subcategory = OLD.subcategory AND is_directory = OLD.is_directory;
    DELETE FROM resource_row_counts
    WHERE category = OLD.category AND subcategory = OLD.subcategory AND is_directory = OLD.is_directory
    AND row_count <= 0;
END;
CREATE TRIGGER IF NOT EXISTS resource_row_counts_after_update AFTER UPDATE OF category, subcategory, is_directory
ON resource_files BEGIN
    UPDATE resource_row_counts SET row_count = row_count - 1
    WHERE category = OLD.category AND subcategory = OLD.subcategory AND is_directory = OLD.is_directory;
    DELETE FROM resource_row_counts
    WHERE category = OLD.category AND subcategory = OLD.subcategory AND is_directory = OLD.is_directory
    AND row_count <= 0;
    INSERT INTO resource_row_counts (category, subcategory, is_directory, row_count)
    VALUES (NEW.category, NEW.subcategory, NEW.is_directory, 1)
    ON CONFLICT (category, subcategory, is_directory) DO UPDATE SET row_count = row_count + 1;
END;
)sql";

// The search index of the texts with many values: each row's title, slug and datablock copied
// into resource_search_rows (keyed by an integer the full-text table needs) and a trigram index
// of them (resource_search, which reads its texts from those rows). It folds letters with
// Unicode's case mapping and keeps no positions, so it finds every row whose texts hold all the
// search's trigrams, a few more too: a search re-tests the rows it finds on the copied texts
// with the filter's own LIKE. The columns with few values (category, subcategory, kind, file
// type, tags) are searched through their own indexes instead; idx_resource_file_type is that of
// the file type.
//
// Triggers inside the database keep the copies in step with every program that writes rows; a
// row's copy is written again only when one of its texts changes (an insert first drops a copy
// left under the same id, as a REPLACE that fired no delete trigger would leave it). They do not
// write the full-text index, which would add an index segment for every row written: each copy
// they add, change or drop is listed in resource_search_pending instead, the first time since the
// index last took the list, with the texts the index holds for it (`indexed` 0: none). Every
// copy not listed is in the index as it stands. (A copy already listed is skipped by a NOT EXISTS,
// not by OR IGNORE: a writer's own conflict clause, as in INSERT OR REPLACE, would override the
// trigger's and replace the texts the index holds.) The writes' commits file the list into the index
// in one step (`file_pending_search_rows`), and a search re-tests the listed copies directly.
constexpr const char* search_index_script = R"sql(DROP TRIGGER IF EXISTS resource_search_after_insert;
DROP TRIGGER IF EXISTS resource_search_after_delete;
DROP TRIGGER IF EXISTS resource_search_after_update;
DROP TABLE IF EXISTS resource_search;
DROP TABLE IF EXISTS resource_search_rows;
DROP TABLE IF EXISTS resource_search_pending;
CREATE TABLE resource_search_rows (
    id INTEGER PRIMARY KEY,
    resource_id TEXT NOT NULL UNIQUE,
    title TEXT,
    slug TEXT,
    datablock TEXT
);
CREATE TABLE resource_search_pending (
    id INTEGER PRIMARY KEY,
    indexed INTEGER NOT NULL,
    title TEXT,
    slug TEXT,
    datablock TEXT
);
CREATE VIRTUAL TABLE resource_search USING fts5(
    title, slug, datablock, content = 'resource_search_rows', content_rowid = 'id', tokenize = 'trigram',
    detail = none, columnsize = 0
);
CREATE INDEX IF NOT EXISTS idx_resource_file_type ON resource_files(file_type);
INSERT INTO resource_search_rows (resource_id, title, slug, datablock)
SELECT resource_id, title, slug, datablock FROM resource_files;
INSERT INTO resource_search (resource_search) VALUES ('rebuild');
CREATE TRIGGER resource_search_after_insert AFTER INSERT ON resource_files BEGIN
    INSERT INTO resource_search_pending (id, indexed, title, slug, datablock)
    SELECT id, 1, title, slug, datablock FROM resource_search_rows r WHERE resource_id = NEW.resource_id
    AND NOT EXISTS (SELECT 1 FROM resource_search_pending p WHERE p.id = r.id);
    DELETE FROM resource_search_rows WHERE resource_id = NEW.resource_id;
    INSERT INTO resource_search_rows (resource_id, title, slug, datablock)
    VALUES (NEW.resource_id, NEW.title, NEW.slug, NEW.datablock);
    INSERT INTO resource_search_pending (id, indexed)
    SELECT id, 0 FROM resource_search_rows r WHERE resource_id = NEW.resource_id
    AND NOT EXISTS (SELECT 1 FROM resource_search_pending p WHERE p.id = r.id);
END;
CREATE TRIGGER resource_search_after_delete AFTER DELETE ON resource_files BEGIN
    INSERT INTO resource_search_pending (id, indexed, title, slug, datablock)
    SELECT id, 1, title, slug, datablock FROM resource_search_rows r WHERE resource_id = OLD.resource_id
    AND NOT EXISTS (SELECT 1 FROM resource_search_pending p WHERE p.id = r.id);
    DELETE FROM resource_search_rows WHERE resource_id = OLD.resource_id;
END;
CREATE TRIGGER resource_search_after_update AFTER UPDATE OF resource_id, title, slug, datablock ON resource_files
WHEN OLD.resource_id IS NOT NEW.resource_id OR OLD.title IS NOT NEW.title OR OLD.slug IS NOT NEW.slug
  OR OLD.datablock IS NOT NEW.datablock BEGIN
    INSERT INTO resource_search_pending (id, indexed, title, slug, datablock)
    SELECT id, 1, title, slug, datablock FROM resource_search_rows r
    WHERE resource_id IN (OLD.resource_id, NEW.resource_id)
    AND NOT EXISTS (SELECT 1 FROM resource_search_pending p WHERE p.id = r.id);
    DELETE FROM resource_search_rows WHERE resource_id IN (OLD.resource_id, NEW.resource_id);
    INSERT INTO resource_search_rows (resource_id, title, slug, datablock)
    VALUES (NEW.resource_id, NEW.title, NEW.slug, NEW.datablock);
    INSERT INTO resource_search_pending (id, indexed)
    SELECT id, 0 FROM resource_search_rows r WHERE resource_id = NEW.resource_id
    AND NOT EXISTS (SELECT 1 FROM resource_search_pending p WHERE p.id = r.id);
END;
)sql";

// The listed copies into the full-text index: the texts it holds for each taken out, the copy's
// present texts put in, the list emptied.
constexpr const char* file_pending_search_rows_script = R"sql(SAVEPOINT resource_search_filing;
INSERT INTO resource_search (resource_search, rowid, title, slug, datablock)
SELECT 'delete', id, title, slug, datablock FROM resource_search_pending WHERE indexed = 1;
INSERT INTO resource_search (rowid, title, slug, datablock)
SELECT r.id, r.title, r.slug, r.datablock FROM resource_search_pending p JOIN resource_search_rows r ON r.id = p.id;
DELETE FROM resource_search_pending;
RELEASE resource_search_filing;
)sql";

bool search_rows_pending(sqlite3* db) {
    auto any = SqliteStatement::prepare(db, "SELECT 1 FROM resource_search_pending LIMIT 1");
    return any && any->step() == SQLITE_ROW;
}

// ---- preparation steps -----------------------------------------------------------------------

std::expected<void, std::string> upgrade_columns(sqlite3* db) {
    auto statement = SqliteStatement::prepare(db, "PRAGMA table_info(resource_files)");
    if (!statement) return std::unexpected("读取资源数据库结构失败：" + statement.error());
    std::set<std::string> present;
    for (;;) {
        const int step = statement->step();
        if (step == SQLITE_DONE) break;
        if (step != SQLITE_ROW) return std::unexpected("读取资源数据库字段失败：" + sqlite_error_text(db));
        present.insert(statement->column_text(1));
    }
    for (const auto& column : added_columns) {
        if (present.contains(column.name)) continue;
        const std::string sql =
            fmt::format("ALTER TABLE resource_files ADD COLUMN {} {}", column.name, column.declaration);
        if (auto added = execute_batch(db, sql.c_str()); !added)
            return std::unexpected(fmt::format("升级资源数据库字段 {} 失败：{}", column.name, added.error()));
    }
    return {};
}

// Whether `library_meta` holds the key; the message of the step on a failure.
std::expected<bool, std::string> has_marker(sqlite3* db, const char* sql, std::string_view failure) {
    auto statement = SqliteStatement::prepare(db, sql);
    if (!statement) return std::unexpected(std::string(failure) + statement.error());
    const int step = statement->step();
    if (step == SQLITE_ROW) return true;
    if (step == SQLITE_DONE) return false;
    return std::unexpected(std::string(failure) + sqlite_error_text(db));
}

std::expected<void, std::string> store_marker(sqlite3* db, const char* sql, std::uint64_t value,
                                              std::string_view failure) {
    auto statement = SqliteStatement::prepare(db, sql);
    if (!statement) return std::unexpected(std::string(failure) + statement.error());
    if (auto bound = statement->bind_text(1, std::to_string(value)); !bound)
        return std::unexpected(std::string(failure) + bound.error());
    if (statement->step() != SQLITE_DONE) return std::unexpected(std::string(failure) + sqlite_error_text(db));
    return {};
}

// A BEGIN DEFERRED transaction that is rolled back unless committed.
class DeferredTransaction {
public:
    explicit DeferredTransaction(sqlite3* db) : db_(db) {}
    DeferredTransaction(const DeferredTransaction&) = delete;
    DeferredTransaction& operator=(const DeferredTransaction&) = delete;
    ~DeferredTransaction() {
        if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }

    std::expected<void, std::string> begin() {
        auto begun = execute_batch(db_, "BEGIN DEFERRED");
        if (begun) open_ = true;
        return begun;
    }
    std::expected<void, std::string> commit() {
        file_pending_search_rows(db_);
        auto committed = execute_batch(db_, "COMMIT");
        // A failed COMMIT leaves the transaction open; the destructor rolls it back.
        if (committed) open_ = false;
        return committed;
    }

private:
    sqlite3* db_;
    bool open_ = false;
};

constexpr const char* rewrite_marker_query =
    "SELECT value FROM library_meta WHERE key = 'resource_query_columns_v4_sections'";
constexpr const char* rewrite_marker_insert =
    "INSERT INTO library_meta (key, value) VALUES ('resource_query_columns_v4_sections', ?1)\n"
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value";
constexpr const char* import_marker_query =
    "SELECT value FROM library_meta WHERE key = 'resource_json_migrated'";
constexpr const char* import_marker_insert =
    "INSERT INTO library_meta (key, value) VALUES ('resource_json_migrated', ?1)\n"
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value";

// Marked, and its table and triggers all still there (a tool or a rebuilt table may have dropped
// them: the counts are then counted again).
constexpr const char* row_counts_marker_query =
    "SELECT value FROM library_meta WHERE key = 'resource_row_counts_v1'\n"
    "AND (SELECT COUNT(*) FROM sqlite_schema WHERE (type = 'table' AND name = 'resource_row_counts')\n"
    "  OR (type = 'trigger' AND tbl_name = 'resource_files' AND name IN ('resource_row_counts_after_insert',\n"
    "      'resource_row_counts_after_delete', 'resource_row_counts_after_update'))) = 4";
// Marked, and its tables, index and triggers all still there.
constexpr const char* search_index_marker_query =
    "SELECT value FROM library_meta WHERE key = 'resource_search_v2'\n"
    "AND (SELECT COUNT(*) FROM sqlite_schema WHERE (type = 'table' AND name IN ('resource_search_rows',\n"
    "      'resource_search_pending', 'resource_search'))\n"
    "  OR (type = 'index' AND name = 'idx_resource_file_type' AND tbl_name = 'resource_files')\n"
    "  OR (type = 'trigger' AND tbl_name = 'resource_files' AND name IN ('resource_search_after_insert',\n"
    "      'resource_search_after_delete', 'resource_search_after_update'))) = 7";
constexpr const char* search_index_marker_insert =
    "INSERT INTO library_meta (key, value) VALUES ('resource_search_v2', ?1)\n"
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value";
constexpr const char* row_counts_marker_insert =
    "INSERT INTO library_meta (key, value) VALUES ('resource_row_counts_v1', ?1)\n"
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value";

// The search index built from the rows with its triggers, in one transaction, once per database
// file: a process killed while building leaves the database as it was, and the next open builds
// again. A database where it cannot be built (a damaged index that cannot be dropped, an engine
// without full-text tables) is searched without it: the failure is only written to stderr.
void prepare_search_index(sqlite3* db) {
    const auto failed = [](const std::string& text) {
        std::fprintf(stderr, "[Vantorel assets] 建立资源搜索索引失败：%s\n", text.c_str());
    };
    auto marked = has_marker(db, search_index_marker_query, "");
    if (!marked) return failed(marked.error());
    if (*marked) {
        // Copies a program listed without filing them (a write outside a transaction, a program
        // that ended before its commit could file them) are filed now.
        if (!search_rows_pending(db)) return;
        DeferredTransaction transaction(db);
        if (!transaction.begin()) return;
        file_pending_search_rows(db);
        (void)transaction.commit();
        return;
    }
    DeferredTransaction transaction(db);
    if (auto begun = transaction.begin(); !begun) return failed(begun.error());
    if (auto built = execute_batch(db, search_index_script); !built) return failed(built.error());
    if (auto stored = store_marker(db, search_index_marker_insert, base::unix_time_seconds(), ""); !stored)
        return failed(stored.error());
    if (auto committed = transaction.commit(); !committed) return failed(committed.error());
}

// The row counts table filled from the rows and its triggers created, in one transaction, once
// per database file (a second program doing the same at once counts again under the write lock,
// with the same result).
std::expected<void, std::string> prepare_row_counts(sqlite3* db) {
    auto marked = has_marker(db, row_counts_marker_query, "读取资源数量统计状态失败：");
    if (!marked) return std::unexpected(marked.error());
    if (*marked) return {};
    DeferredTransaction transaction(db);
    if (auto begun = transaction.begin(); !begun) return std::unexpected("开始建立资源数量统计失败：" + begun.error());
    if (auto created = execute_batch(db, row_counts_table_sql); !created)
        return std::unexpected("建立资源数量统计失败：" + created.error());
    if (auto stored = store_marker(db, row_counts_marker_insert, base::unix_time_seconds(), "记录资源数量统计状态失败：");
        !stored)
        return stored;
    if (auto committed = transaction.commit(); !committed)
        return std::unexpected("提交资源数量统计失败：" + committed.error());
    return {};
}

// Every row's indexed columns written again from its `data_json`, once per database file.
std::expected<void, std::string> rewrite_indexed_columns(sqlite3* db) {
    auto marked = has_marker(db, rewrite_marker_query, "读取资源数据库升级状态失败：");
    if (!marked) return std::unexpected(marked.error());
    if (*marked) return {};

    std::vector<LocalResourceFile> records;
    {
        auto statement = SqliteStatement::prepare(db, "SELECT data_json FROM resource_files");
        if (!statement) return std::unexpected("读取旧资源索引失败：" + statement.error());
        for (;;) {
            const int step = statement->step();
            if (step == SQLITE_DONE) break;
            if (step != SQLITE_ROW) return std::unexpected("读取旧资源记录失败：" + sqlite_error_text(db));
            // A row that does not read keeps its columns as they are.
            if (auto record = json::from_text<LocalResourceFile>(statement->column_text(0)))
                records.push_back(std::move(*record));
        }
    }

    DeferredTransaction transaction(db);
    if (auto begun = transaction.begin(); !begun) return std::unexpected("开始升级资源查询索引失败：" + begun.error());
    const std::uint64_t now = base::unix_time_seconds();
    ResourceRowWriter rows(db);
    for (const auto& record : records) {
        if (auto written = rows.upsert(record, now); !written) return written;
    }
    if (auto stored = store_marker(db, rewrite_marker_insert, now, "记录资源查询索引升级状态失败："); !stored)
        return stored;
    if (auto committed = transaction.commit(); !committed)
        return std::unexpected("提交资源查询索引升级失败：" + committed.error());
    return {};
}

// The folder's legacy JSON index imported, once per database file.
std::expected<void, std::string> import_legacy_index(sqlite3* db, const std::filesystem::path& library_dir) {
    auto marked = has_marker(db, import_marker_query, "读取资源数据库迁移状态失败：");
    if (!marked) return std::unexpected(marked.error());
    if (*marked) return {};

    const auto records = library::load_legacy_resource_files(library_dir);
    DeferredTransaction transaction(db);
    if (auto begun = transaction.begin(); !begun) return std::unexpected("开始资源数据库迁移失败：" + begun.error());
    ResourceRowWriter rows(db);
    for (const auto& record : records) {
        const std::uint64_t updated_at = std::max(record.downloaded_at, record.created_at);
        if (auto written = rows.upsert(record, updated_at); !written) return written;
    }
    if (auto stored =
            store_marker(db, import_marker_insert, base::unix_time_seconds(), "记录资源数据库迁移状态失败：");
        !stored)
        return stored;
    if (auto committed = transaction.commit(); !committed)
        return std::unexpected("提交资源数据库迁移失败：" + committed.error());
    return {};
}

std::expected<void, std::string> prepare_database(sqlite3* db, const std::filesystem::path& library_dir) {
    if (auto created = execute_batch(db, schema_script); !created)
        return std::unexpected("初始化资源数据库失败：" + created.error());
    if (auto upgraded = upgrade_columns(db); !upgraded) return upgraded;
    if (auto indexed = execute_batch(db, index_script); !indexed)
        return std::unexpected("创建资源数据库查询索引失败：" + indexed.error());
    if (auto rewritten = rewrite_indexed_columns(db); !rewritten) return rewritten;
    if (auto cleaned = execute_batch(db, orphan_vectors_sql); !cleaned)
        return std::unexpected("清理智能搜图向量索引失败：" + cleaned.error());
    if (auto imported = import_legacy_index(db, library_dir); !imported) return imported;
    if (auto counted = prepare_row_counts(db); !counted) return counted;
    prepare_search_index(db);
    return {};
}

bool is_regular_file_itself(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

// ---- connections -----------------------------------------------------------------------------

void file_pending_search_rows(sqlite3* db) {
    if (!search_rows_pending(db)) return;
    if (execute_batch(db, file_pending_search_rows_script)) return;
    // Nothing of it stays: the list is filed by a later commit, and searched directly until then.
    (void)sqlite3_exec(db, "ROLLBACK TO resource_search_filing; RELEASE resource_search_filing", nullptr, nullptr,
                       nullptr);
}

bool search_index_ready(sqlite3* db) {
    auto marked = has_marker(db, search_index_marker_query, "");
    return marked && *marked;
}


std::filesystem::path resource_database_path(const std::filesystem::path& library_dir) {
    return library_dir / "records" / "library.db";
}

ResourceDatabase& ResourceDatabase::operator=(ResourceDatabase&& other) noexcept {
    if (this != &other) {
        if (db_) sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

ResourceDatabase::~ResourceDatabase() {
    if (db_) sqlite3_close_v2(db_);
}

ScopedDatabaseOpenObserver::ScopedDatabaseOpenObserver(std::function<void(sqlite3*)> observer) {
    std::lock_guard lock(observer_mutex());
    open_observer() = std::move(observer);
}

ScopedDatabaseOpenObserver::~ScopedDatabaseOpenObserver() {
    std::lock_guard lock(observer_mutex());
    open_observer() = nullptr;
}

void forget_prepared_database(const std::filesystem::path& library_dir) {
    if (auto prepared = library::prepared_database_paths().lock()) (*prepared)->erase(resource_database_path(library_dir).string());
}

namespace {
std::expected<ResourceDatabase, std::string> open_database_preparing(const std::filesystem::path& library_dir,
                                                                     bool& prepared_now);
}  // namespace

std::expected<ResourceDatabase, std::string> open_resource_database(const std::filesystem::path& library_dir) {
    bool prepared_now = false;
    auto db = open_database_preparing(library_dir, prepared_now);
    if (db && prepared_now) {
        // Once per path and process, after the path's own lock is given back (both open the
        // database again): what a dead process left half done is brought in line.
        resolve_left_journals_of_library(library_dir);
        sweep_own_temp_files(library_dir, true);
        // The settings folder's state files are written the same way; once per process.
        static std::once_flag settings_swept;
        std::call_once(settings_swept, [] { sweep_own_temp_files(base::manager_config_dir(), false); });
    }
    return db;
}

namespace {

std::expected<ResourceDatabase, std::string> open_database_preparing(const std::filesystem::path& library_dir,
                                                                     bool& prepared_now) {
    // The registration logs its own failure once; a library database opens and works without the
    // extension, only vector queries need it.
    (void)base::ensure_sqlite_vec_registered();
    const auto path = resource_database_path(library_dir);
    const std::string key = path.string();

    std::shared_ptr<GuardedLock> path_lock;
    {
        // A poisoned map is used all the same: it only ever gains entries.
        auto locks = library::resource_database_connections().lock_ignoring_poison();
        auto& entry = (*locks)[key];
        if (!entry) entry = std::make_shared<GuardedLock>();
        path_lock = entry;
    }
    // Held until this function returns, so one path is never prepared twice at the same time.
    auto held = path_lock->lock();
    if (!held) return std::unexpected(std::string("资源数据库初始化失败：锁已损坏"));

    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) return std::unexpected(base::error_text(error));

    const bool existed = is_regular_file_itself(path);

    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(key.c_str(), &raw,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                           SQLITE_OPEN_NOMUTEX,
                                       nullptr);
    ResourceDatabase db(raw);
    if (opened != SQLITE_OK) {
        const std::string text = raw ? sqlite_error_text(raw) : std::string(sqlite3_errstr(opened));
        return std::unexpected("打开资源数据库失败：" + text);
    }
    notify_open_observer(db.get());

    if (sqlite3_busy_timeout(db.get(), 5000) != SQLITE_OK)
        return std::unexpected("配置资源数据库超时失败：" + sqlite_error_text(db.get()));
    if (auto configured = execute_batch(db.get(), "PRAGMA foreign_keys = ON; PRAGMA temp_store = MEMORY;");
        !configured)
        return std::unexpected("配置资源数据库失败：" + configured.error());

    {
        // A poisoned set counts as not holding the path.
        auto prepared = library::prepared_database_paths().lock();
        if (prepared && existed && (*prepared)->contains(key)) return db;
    }

    if (auto ready = prepare_database(db.get(), library_dir); !ready) return std::unexpected(ready.error());

    if (auto prepared = library::prepared_database_paths().lock()) (*prepared)->insert(key);
    prepared_now = true;
    return db;
}

}  // namespace

bool resource_database_ready(const std::filesystem::path& library_dir) {
    const auto path = resource_database_path(library_dir);
    {
        auto prepared = library::prepared_database_paths().lock();
        if (!prepared || !(*prepared)->contains(path.string())) return false;
    }
    return is_regular_file_itself(path);
}

// ---- SQLite helpers --------------------------------------------------------------------------

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
    if (this != &other) {
        if (statement_) sqlite3_finalize(statement_);
        statement_ = std::exchange(other.statement_, nullptr);
    }
    return *this;
}

SqliteStatement::~SqliteStatement() {
    if (statement_) sqlite3_finalize(statement_);
}

std::expected<SqliteStatement, std::string> SqliteStatement::prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
        if (raw) sqlite3_finalize(raw);
        return std::unexpected(sqlite_error_text(db));
    }
    return SqliteStatement(raw);
}

sqlite3* SqliteStatement::db() const { return sqlite3_db_handle(statement_); }

std::expected<void, std::string> SqliteStatement::bind_text(int index, std::string_view text) {
    if (sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
        return std::unexpected(sqlite_error_text(db()));
    return {};
}

std::expected<void, std::string> SqliteStatement::bind_int64(int index, std::int64_t value) {
    if (sqlite3_bind_int64(statement_, index, value) != SQLITE_OK) return std::unexpected(sqlite_error_text(db()));
    return {};
}

std::expected<void, std::string> SqliteStatement::bind_unsigned(int index, std::uint64_t value) {
    return bind_int64(index, clamp_to_int64(value));
}

int SqliteStatement::step() { return sqlite3_step(statement_); }

std::string SqliteStatement::column_text(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    if (!text) return {};
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

std::int64_t clamp_to_int64(std::uint64_t value) {
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(std::min(value, largest));
}

std::string sqlite_error_text(sqlite3* db) {
    const char* text = sqlite3_errmsg(db);
    return text ? std::string(text) : std::string();
}

std::expected<void, std::string> execute_batch(sqlite3* db, const char* sql) {
    char* message = nullptr;
    const int result = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    if (result == SQLITE_OK) return {};
    std::string text = message ? std::string(message) : sqlite_error_text(db);
    sqlite3_free(message);
    return std::unexpected(std::move(text));
}

std::expected<IndexesSetAside, std::string> IndexesSetAside::for_batch(sqlite3* db, std::size_t rows) {
    IndexesSetAside none(db, {});
    if (rows < minimum_rows_set_aside) return none;
    {
        auto held = SqliteStatement::prepare(db, "SELECT total(row_count) FROM resource_row_counts");
        if (!held || held->step() != SQLITE_ROW) return none;
        if (static_cast<double>(rows) < sqlite3_column_double(held->get(), 0)) return none;
    }
    std::vector<std::string> names;
    std::vector<std::string> definitions;
    {
        // Indexes that SQLite made for a key or a UNIQUE column have no definition and stay.
        auto listed = SqliteStatement::prepare(
            db, "SELECT name, sql FROM sqlite_schema WHERE type = 'index' AND sql IS NOT NULL "
                "AND tbl_name IN ('resource_files', 'resource_tags') ORDER BY rowid");
        if (!listed) return none;
        for (int step = listed->step(); step != SQLITE_DONE; step = listed->step()) {
            if (step != SQLITE_ROW) return none;
            names.push_back(listed->column_text(0));
            definitions.push_back(listed->column_text(1));
        }
    }
    for (const auto& name : names) {
        std::string drop = "DROP INDEX \"";
        for (const char c : name) drop += c == '"' ? std::string("\"\"") : std::string(1, c);
        drop += '"';
        if (auto dropped = execute_batch(db, drop.c_str()); !dropped) return std::unexpected(dropped.error());
    }
    return IndexesSetAside(db, std::move(definitions));
}

std::expected<void, std::string> IndexesSetAside::restore() {
    // With temporary storage in memory SQLite's sorter allocates every key on its own and sorts
    // keys scattered through memory; with temporary files it gathers them in one growing buffer
    // (11-33 % less time for builds over 20,000 rows). The keys stay in memory while they fit the
    // connection's page cache; only a larger build spills to a temporary file. The connection's
    // setting is put back after; where SQLite refuses to change it (its temporary database in
    // use), the build goes on as it is.
    int temp_store = -1;
    if (auto read = SqliteStatement::prepare(db_, "PRAGMA temp_store"); read && read->step() == SQLITE_ROW)
        temp_store = sqlite3_column_int(read->get(), 0);
    const bool switched = temp_store == 2 && execute_batch(db_, "PRAGMA temp_store = FILE").has_value();
    std::expected<void, std::string> built;
    for (const auto& definition : definitions_)
        if (built = execute_batch(db_, definition.c_str()); !built) break;
    if (switched) (void)execute_batch(db_, "PRAGMA temp_store = MEMORY");
    if (built) definitions_.clear();
    return built;
}

}  // namespace vantorel::library
