/*
 * Tests the opening of a library's resource database and the batch writes that take its indexes
 * away and rebuild them. The first open of a path in a process prepares it: schema, upgrade of
 * older tables, import of the older JSON index, removal of stray vectors. Later opens skip this,
 * guided by a process-wide set of prepared paths and a map of one lock per path, which the tests
 * edit or poison to reach each branch. A recorder attached to newly opened connections shows from
 * their statements whether the preparation ran, while plain SQL plays the part of older builds and
 * other programs.
 */
#include "library/store/library_database.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_utils.hpp"
#include "base/sqlite_vec.hpp"
#include "library/library_db_support.hpp"
#include "library/store/library_states.hpp"
#include "library/store/resource_rows.hpp"
#include "records/json_codec.hpp"
#include "support/config_sandbox.hpp"
#include "support/library_sandbox.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;
using namespace vantorel::library;
using vantorel::test::exec_sql;
using vantorel::test::make_record;
using vantorel::test::open_raw;
using vantorel::test::query_column;
using vantorel::test::query_rows;
using vantorel::test::query_value;
using vantorel::test::ScratchDir;
using vantorel::test::StatementRecorder;

// Compared in order with what a new database reports, so a column that is added, dropped or moved
// in the schema must be changed here too.
const std::vector<std::string> full_columns{
    "resource_id", "category", "subcategory", "asset_type", "favorite", "updated_at",
    "created_at",  "file_size", "file_path",  "renderer",   "data_json", "section",
    "downloaded_at", "title",   "slug",       "file_type",  "datablock", "is_directory"};

// Held as a set because the order in which the schema lists its indexes does not matter.
const std::set<std::string> all_indexes{
    "idx_resource_category",
    "idx_resource_asset_type",
    "idx_resource_favorite",
    "idx_resource_updated",
    "idx_resource_created",
    "idx_resource_file_size",
    "idx_resource_file_path",
    "idx_resource_tag",
    "idx_resource_section_tag",
    "idx_resource_title",
    "idx_resource_slug",
    "idx_resource_downloaded",
    "idx_resource_category_downloaded",
    "idx_resource_category_renderer_downloaded",
    "idx_resource_page_category_directory_updated",
    "idx_resource_page_category_directory_updated_v2",
    "idx_resource_page_category_directory_downloaded_v3",
    "idx_resource_page_category_downloaded_v4",
    "idx_resource_counts_directory_category_subcategory",
    "idx_resource_directory",
    "idx_resource_listing_keys",
    "idx_resource_ids",
    "idx_resource_category_downloaded_listing",
    "idx_resource_category_created_listing",
    "idx_resource_category_size_listing",
    "idx_resource_category_title_listing",
    "idx_resource_file_type",
};

std::vector<std::string> column_names(sqlite3* db) {
    std::vector<std::string> names;
    // Each row of table_info starts with the column's number, and its name follows at position 1.
    for (const auto& row : query_rows(db, "PRAGMA table_info(resource_files)")) names.push_back(row.at(1));
    return names;
}

// Makes the process forget that the path was prepared, as a new process would.
void forget_prepared(const fs::path& library_dir) {
    // Only the process's memory is changed. The database and the markers inside it stay, so the
    // next open prepares a database that may already be complete. The key has to be the same
    // string the open uses.
    auto prepared = library::prepared_database_paths().lock();
    ASSERT_TRUE(prepared);
    (*prepared)->erase(resource_database_path(library_dir).string());
}

// An open of a prepared path runs only the settings of its connection, which do not mention the
// journal mode, so that one statement is enough to tell a preparation apart.
bool ran_preparation(const std::vector<std::string>& statements) {
    return std::any_of(statements.begin(), statements.end(),
                       [](const std::string& sql) { return sql.find("journal_mode") != std::string::npos; });
}

// The path is joined and not normalised: the dots in the second example stay as given.
TEST(LibraryDatabase, PathIsRecordsLibraryDbAsBuilt) {
    EXPECT_EQ(resource_database_path("/lib/vantorel/max"), fs::path("/lib/vantorel/max/records/library.db"));
    EXPECT_EQ(resource_database_path("rel/../x"), fs::path("rel/../x/records/library.db"));
}

// Creates the database from nothing, missing parent folders included, and then checks columns,
// indexes, settings, markers and the vector table on the returned connection.
TEST(LibraryDatabase, NewFolderGetsTheFullSchema) {
    ScratchDir dir;
    const auto library = dir / "vantorel" / "blender";
    auto db = open_resource_database(library);
    ASSERT_TRUE(db) << db.error();
    EXPECT_TRUE(fs::is_regular_file(library / "records" / "library.db"));

    sqlite3* c = db->get();
    EXPECT_EQ(column_names(c), full_columns);
    // Indexes that SQLite makes on its own for a key or a unique constraint have no SQL text, and
    // this condition leaves them out.
    const auto indexes = query_column(c, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL");
    EXPECT_EQ(std::set<std::string>(indexes.begin(), indexes.end()), all_indexes);
    EXPECT_EQ(indexes.size(), 27u);
    EXPECT_EQ(query_value(c, "PRAGMA user_version"), "6");
    EXPECT_EQ(query_value(c, "PRAGMA journal_mode"), "wal");
    // Unlike the journal mode and the user version, these three settings belong to the connection
    // and not to the database file, so every open has to make them again. A temp_store of 2 means
    // memory, and the timeout is in milliseconds.
    EXPECT_EQ(query_value(c, "PRAGMA foreign_keys"), "1");
    EXPECT_EQ(query_value(c, "PRAGMA temp_store"), "2");
    EXPECT_EQ(query_value(c, "PRAGMA busy_timeout"), "5000");
    // A new database already carries the markers of all one-time steps, so a later preparation
    // does not repeat them.
    EXPECT_EQ(query_column(c, "SELECT key FROM library_meta ORDER BY key"),
              (std::vector<std::string>{"resource_json_migrated", "resource_query_columns_v4_sections",
                                        "resource_row_counts_v1", "resource_search_v2"}));
    for (const auto* table : {"library_meta", "resource_files", "resource_tags", "visual_search_embeddings"})
        EXPECT_NE(query_value(c, std::string("SELECT sql FROM sqlite_master WHERE name = '") + table + "'")
                      .find("WITHOUT ROWID"),
                  std::string::npos)
            << table;

    // The vector table takes 512 floats with its metadata columns and answers nearest-neighbour
    // queries.
    ASSERT_EQ(exec_sql(c, "INSERT INTO visual_search_vectors (resource_id, embedding, category, model_version) "
                          "VALUES ('near', '" + vantorel::test::vector_text(1.0f) + "', '模型', 'm1'), "
                          "('far', '" + vantorel::test::vector_text(-1.0f) + "', '模型', 'm1')"),
              "");
    // The query vector made from 0.9 lies closer to the one made from 1 than to the one made from
    // -1, and k = 1 asks for a single neighbour.
    EXPECT_EQ(query_value(c, "SELECT resource_id FROM visual_search_vectors WHERE embedding MATCH '" +
                                 vantorel::test::vector_text(0.9f) + "' AND k = 1"),
              "near");
    // Two numbers do not fit a column of 512, so the insert must be refused; exec_sql answers with
    // the error text, which is empty on success.
    EXPECT_NE(exec_sql(c, "INSERT INTO visual_search_vectors (resource_id, embedding) VALUES ('short', '[1, 2]')"), "");
}

// The row counts per (category, subcategory, is_directory) as the rows give them, and as the table
// kept beside them holds them.
std::vector<std::vector<std::string>> counted_rows(sqlite3* db) {
    // Both queries give the same columns in the same order, so their results can be compared
    // directly.
    return query_rows(db, "SELECT category, subcategory, is_directory, COUNT(*) FROM resource_files "
                          "GROUP BY category, subcategory, is_directory ORDER BY 1, 2, 3");
}
std::vector<std::vector<std::string>> kept_counts(sqlite3* db) {
    return query_rows(db, "SELECT category, subcategory, is_directory, row_count FROM resource_row_counts "
                          "ORDER BY 1, 2, 3");
}

// A database of an older build gets its row counts from the rows it holds; afterwards every write,
// whoever makes it (the row writer, plain SQL as any other program would, deletes that take the
// tags along), keeps them equal to a count of the rows, values of other types included. A new
// process counts nothing again.
TEST(LibraryDatabase, RowCountsFollowTheRowsWhoeverWritesThem) {
    ScratchDir dir;
    const auto library = dir / "library";
    {
        auto raw = open_raw(resource_database_path(library));
        // The base table alone, without the later columns, the count table or its triggers, stands
        // for the older build.
        ASSERT_EQ(exec_sql(raw.get(), "CREATE TABLE resource_files (resource_id TEXT PRIMARY KEY, category TEXT NOT "
                                      "NULL, subcategory TEXT NOT NULL DEFAULT '', asset_type TEXT NOT NULL DEFAULT "
                                      "'', favorite INTEGER NOT NULL DEFAULT 0, updated_at INTEGER NOT NULL DEFAULT "
                                      "0, created_at INTEGER NOT NULL DEFAULT 0, file_size INTEGER NOT NULL DEFAULT "
                                      "0, file_path TEXT NOT NULL, data_json TEXT NOT NULL) WITHOUT ROWID"),
                  "");
        // The JSON is deliberately broken: the upgrade cannot rewrite these rows from it, so their
        // categories stay as inserted and the expected counts can be written down.
        ASSERT_EQ(exec_sql(raw.get(), "INSERT INTO resource_files (resource_id, category, subcategory, file_path, "
                                      "data_json) VALUES ('a', 'kept', 'x', '/a', '{'), ('b', 'kept', 'x', '/b', '{'), "
                                      "('c', 'other', '', '/c', '{')"),
                  "");
    }
    auto db = open_resource_database(library);
    ASSERT_TRUE(db) << db.error();
    sqlite3* c = db->get();
    // Rows a and b share a key and give 2, and c gives 1. The directory flag is 0 in both groups
    // because the upgrade adds that column with its default.
    EXPECT_EQ(kept_counts(c), (std::vector<std::vector<std::string>>{{"kept", "x", "0", "2"}, {"other", "", "0", "1"}}));

    auto folder = make_record("folder", "模型", "model");
    folder.asset_directory = folder.file_path;
    folder.tags = {"t1", "t2"};
    ASSERT_TRUE(upsert_resource_file_row(c, folder, 1));
    ASSERT_TRUE(upsert_resource_file_row(c, make_record("file", "模型", "model"), 1));
    auto moved = make_record("file", "材质", "material");
    moved.subcategory = "木材";
    ASSERT_TRUE(upsert_resource_file_row(c, moved, 2));  // an update that moves the row
    ASSERT_TRUE(upsert_resource_file_row(c, moved, 3));  // an update that keeps its key
    // Together these change one key column, put values of other types into key columns, change an
    // id without touching the key, insert two rows at once and delete two. Text affinity turns the
    // number 5 into the text 5, the word text stays text because it is no number, and a blob never
    // equals a text, so it forms a group of its own.
    for (const char* sql : {"UPDATE resource_files SET subcategory = 'y' WHERE resource_id = 'a'",
                            "UPDATE resource_files SET category = 5 WHERE resource_id = 'b'",
                            "UPDATE resource_files SET is_directory = 'text' WHERE resource_id = 'c'",
                            "UPDATE resource_files SET resource_id = 'c2' WHERE resource_id = 'c'",
                            "INSERT INTO resource_files (resource_id, category, file_path, data_json) VALUES "
                            "('d', x'6b657074', '/d', '{'), ('e', 'kept', '/e', '{')",
                            "DELETE FROM resource_files WHERE resource_id IN ('folder', 'e')"}) {
        ASSERT_EQ(exec_sql(c, sql), "") << sql;
        // Compared after each statement, so a trigger that goes wrong is caught at its own
        // statement and cannot be evened out by a later one.
        EXPECT_EQ(kept_counts(c), counted_rows(c)) << sql;
    }
    // The two tags written for the folder record must be gone with its row, although the DELETE
    // names only resource_files.
    EXPECT_EQ(query_value(c, "SELECT COUNT(*) FROM resource_tags"), "0");
    ASSERT_EQ(exec_sql(c, "DELETE FROM resource_files"), "");
    // A group that falls to no rows loses its line in the count table; it is not kept with a count
    // of 0.
    EXPECT_EQ(query_value(c, "SELECT COUNT(*) FROM resource_row_counts"), "0");

    ASSERT_EQ(exec_sql(c, "INSERT INTO resource_files (resource_id, category, file_path, data_json) VALUES "
                          "('f', 'kept', '/f', '{')"),
              "");
    const auto marked = query_value(c, "SELECT value FROM library_meta WHERE key = 'resource_row_counts_v1'");
    // The one row left gives a count of 1, so 7 is knowingly wrong. If it is still 7 after the
    // next preparation, nothing was counted again.
    ASSERT_EQ(exec_sql(c, "UPDATE resource_row_counts SET row_count = 7"), "");
    // Ends the connection, so the pointer c must not be used from here on.
    db = {};
    forget_prepared(library);
    auto again = open_resource_database(library);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(query_value(again->get(), "SELECT row_count FROM resource_row_counts"), "7");
    EXPECT_EQ(query_value(again->get(), "SELECT value FROM library_meta WHERE key = 'resource_row_counts_v1'"), marked);

    // A trigger gone (dropped by a tool, or with a rebuilt table): the next open counts again.
    ASSERT_EQ(exec_sql(again->get(), "DROP TRIGGER resource_row_counts_after_delete"), "");
    // Without its trigger this delete leaves the count line behind, which gives the next
    // preparation something to correct.
    ASSERT_EQ(exec_sql(again->get(), "DELETE FROM resource_files"), "");
    again = {};
    forget_prepared(library);
    auto repaired = open_resource_database(library);
    ASSERT_TRUE(repaired) << repaired.error();
    EXPECT_EQ(query_value(repaired->get(), "SELECT COUNT(*) FROM resource_row_counts"), "0");
    // Writing and deleting again shows that the dropped trigger is back, and not merely that the
    // counts were put right once.
    ASSERT_EQ(exec_sql(repaired->get(), "INSERT INTO resource_files (resource_id, category, file_path, data_json) "
                                        "VALUES ('g', 'kept', '/g', '{'), ('h', 'kept', '/h', '{')"),
              "");
    ASSERT_EQ(exec_sql(repaired->get(), "DELETE FROM resource_files WHERE resource_id = 'g'"), "");
    EXPECT_EQ(kept_counts(repaired->get()), counted_rows(repaired->get()));
}

// The indexes as the schema lists them (name, table, definition), in the schema's order.
std::vector<std::vector<std::string>> listed_indexes(sqlite3* db) {
    // The definition text is part of the result, so an index rebuilt under its old name with other
    // columns, collation or condition would be noticed.
    return query_rows(db, "SELECT name, tbl_name, sql FROM sqlite_schema WHERE type = 'index' AND sql IS NOT NULL "
                          "ORDER BY name");
}

// `count` rows with ids from `first` on, each with two tags, written by the row writer.
void write_rows(sqlite3* db, int first, int count, std::string_view title = "") {
    ResourceRowWriter rows(db);
    for (int i = first; i < first + count; ++i) {
        // The multiplier shares no factor with 100000, so the ids stay distinct for up to 100000
        // rows while arriving out of order: 1 gives row-107919 and 13 gives row-102947. Inserting
        // in key order would be an easier case for the table and its indexes.
        auto record = make_record("row-" + std::to_string(100000 + (i * 7919) % 100000), i % 2 ? "模型" : "材质");
        // One title for every row is how a caller breaks a unique index on titles.
        if (!title.empty()) record.title = title;
        record.subcategory = "子类" + std::to_string(i % 5);
        record.downloaded_at = static_cast<std::uint64_t>(1000 - i % 17);
        record.tags = {"tag" + std::to_string(i % 3), "共同"};
        // A failed assertion leaves only this helper, not the test that called it.
        ASSERT_TRUE(rows.upsert(record, 1));
    }
}

// A batch that outweighs the library sets the indexes of both tables aside (another program's
// partial index among them) and builds each again from its own definition: the schema lists
// exactly what it listed before and every index holds every row (integrity check). A batch short
// of the library's rows, or of the minimum, sets nothing aside; the bound itself does.
TEST(IndexesSetAside, ABatchThatOutweighsTheLibraryRebuildsEveryIndexAsItWas) {
    constexpr int minimum = static_cast<int>(IndexesSetAside::minimum_rows_set_aside);
    struct Case {
        int held;
        int batch;
        bool sets_aside;
    };
    // Both bounds are met from each side: one row short of the minimum against the minimum itself,
    // and one row more held than written against equal numbers. The last case has a batch far
    // larger than the 40 rows held.
    for (const Case& c : {Case{0, minimum - 1, false}, Case{0, minimum, true}, Case{minimum + 1, minimum, false},
                          Case{minimum, minimum, true}, Case{40, 3 * minimum, true}}) {
        SCOPED_TRACE(::testing::Message() << c.held << " rows held, " << c.batch << " written");
        ScratchDir dir;
        auto db = open_resource_database(dir / "library");
        ASSERT_TRUE(db) << db.error();
        sqlite3* connection = db->get();
        // The name contains spaces and doubled quotes, and the index has a collation and a
        // condition, so the drop must quote the name properly and the rebuild must use the stored
        // definition whole.
        ASSERT_EQ(exec_sql(connection, "CREATE INDEX \"another \"\"program's\"\" favourites\" ON "
                                       "resource_files(title COLLATE NOCASE) WHERE favorite = 1; "
                                       "CREATE INDEX another_tags ON resource_tags(tag, resource_id)"),
                  "");
        write_rows(connection, 0, c.held);
        // Taken after the first rows and before the transaction, so it includes the two foreign
        // indexes.
        const auto before = listed_indexes(connection);
        {
            // The drop, the rows and the rebuild share this one transaction; BEGIN IMMEDIATE takes
            // the write lock at its start and not at the first write.
            auto transaction = Transaction::begin(connection, "BEGIN IMMEDIATE", "");
            ASSERT_TRUE(transaction) << transaction.error();
            auto indexes = IndexesSetAside::for_batch(connection, static_cast<std::size_t>(c.batch));
            ASSERT_TRUE(indexes) << indexes.error();
            EXPECT_EQ(indexes->active(), c.sets_aside);
            // When the batch qualifies, no index with a definition may remain, the other program's
            // included; otherwise the list must not be empty.
            EXPECT_EQ(listed_indexes(connection).empty(), c.sets_aside);
            // Starting at the number of rows held makes every id new, so the batch inserts rows
            // and does not update earlier ones.
            write_rows(connection, c.held, c.batch);
            // Restoring comes before the commit, since the drop belongs to this transaction and a
            // commit in between would make it lasting.
            ASSERT_TRUE(indexes->restore());
            // The build's temporary storage is the connection's again.
            EXPECT_EQ(query_value(connection, "PRAGMA temp_store"), "2");
            ASSERT_TRUE(transaction->commit(""));
        }
        EXPECT_EQ(listed_indexes(connection), before);
        // The integrity check compares the indexes with their tables, so it would report a row
        // missing from a rebuilt index.
        EXPECT_EQ(query_value(connection, "PRAGMA integrity_check"), "ok");
        EXPECT_EQ(query_value(connection, "SELECT COUNT(*) FROM resource_files"), std::to_string(c.held + c.batch));
        // The triggers on the row counts are not set aside with the indexes: the counts must match
        // after the batch as well.
        EXPECT_EQ(kept_counts(connection), counted_rows(connection));
    }
}

// A transaction that ends without its commit, or whose indexes cannot be built again (another
// program's UNIQUE index that the batch breaks), takes the drop back with its rows: the library
// keeps its indexes and rows as they were.
TEST(IndexesSetAside, AnUnfinishedOrFailedBatchLeavesTheIndexesAndRowsAsTheyWere) {
    constexpr int batch = static_cast<int>(IndexesSetAside::minimum_rows_set_aside);
    // The first round leaves the scope with neither restore nor commit; the second calls restore
    // and has it fail.
    for (const bool unique_broken : {false, true}) {
        SCOPED_TRACE(unique_broken ? "unique index broken" : "no commit");
        ScratchDir dir;
        auto db = open_resource_database(dir / "library");
        ASSERT_TRUE(db) << db.error();
        sqlite3* connection = db->get();
        // The titles of the first rows differ, so they fit this index. The batch with one shared
        // title is accepted only while the index is away, and the conflict appears when it is
        // built again.
        ASSERT_EQ(exec_sql(connection, "CREATE UNIQUE INDEX another_unique_titles ON resource_files(title)"), "");
        write_rows(connection, 0, 3);
        const auto before = listed_indexes(connection);
        // Ids and titles together show that no row of the batch stayed and none of the first three
        // changed.
        const auto rows_before = query_rows(connection, "SELECT resource_id, title FROM resource_files ORDER BY 1");
        {
            auto transaction = Transaction::begin(connection, "BEGIN IMMEDIATE", "");
            ASSERT_TRUE(transaction) << transaction.error();
            auto indexes = IndexesSetAside::for_batch(connection, batch);
            // Three rows are held, so a batch of the minimum size outweighs them and the indexes
            // are really gone before the failure.
            ASSERT_TRUE(indexes && indexes->active());
            write_rows(connection, 3, batch, unique_broken ? "同名" : "");
            if (unique_broken) {
                const auto restored = indexes->restore();
                ASSERT_FALSE(restored);
                EXPECT_NE(restored.error().find("UNIQUE constraint failed"), std::string::npos) << restored.error();
                // The setting changed for the build must be put back on the failing path too,
                // because a rollback does not undo it for the connection.
                EXPECT_EQ(query_value(connection, "PRAGMA temp_store"), "2");
            }
        }
        // Leaving the scope without a commit rolls back, and in SQLite that covers dropped indexes
        // as well as rows.
        EXPECT_EQ(listed_indexes(connection), before);
        EXPECT_EQ(query_rows(connection, "SELECT resource_id, title FROM resource_files ORDER BY 1"), rows_before);
        EXPECT_EQ(query_value(connection, "PRAGMA integrity_check"), "ok");
    }
}

// The two shapes of older databases: base tables with and without the renderer column.
class OlderDatabase : public ::testing::TestWithParam<bool> {};

// Opens a base table of an older build and follows three rows through the upgrade: one whose JSON
// is complete, one whose JSON cannot be read, and one whose JSON lacks required keys. Only the
// first is rewritten from its JSON, once, and a marker keeps later preparations from doing it
// again.
TEST_P(OlderDatabase, GetsTheMissingColumnsAndItsRowsRewrittenOnce) {
    const bool has_renderer = GetParam();
    ScratchDir dir;
    const auto library = dir / "library";
    {
        auto raw = open_raw(resource_database_path(library));
        ASSERT_EQ(exec_sql(raw.get(), std::string("CREATE TABLE resource_files (resource_id TEXT PRIMARY KEY, "
                                                  "category TEXT NOT NULL, subcategory TEXT NOT NULL DEFAULT '', "
                                                  "asset_type TEXT NOT NULL DEFAULT '', favorite INTEGER NOT NULL "
                                                  "DEFAULT 0, updated_at INTEGER NOT NULL DEFAULT 0, created_at "
                                                  "INTEGER NOT NULL DEFAULT 0, file_size INTEGER NOT NULL DEFAULT 0, "
                                                  "file_path TEXT NOT NULL, ") +
                                          (has_renderer ? "renderer TEXT NOT NULL DEFAULT '', " : "") +
                                          "data_json TEXT NOT NULL) WITHOUT ROWID"),
                  "");
        auto good = make_record("good", "材质", "material");
        good.renderer = "V-Ray";
        good.subcategory = "木材";
        good.datablock = "Oak";
        const std::string good_json = vantorel::json::to_compact(good);
        // The columns of the good row disagree with its JSON on purpose, old against 材质 and /old
        // against the record's path, so the result shows which of the two the upgrade used.
        ASSERT_EQ(exec_sql(raw.get(), "INSERT INTO resource_files (resource_id, category, file_path, updated_at, "
                                      "data_json) VALUES ('good', 'old', '/old', 7, '" + good_json + "'), "
                                      "('broken', 'kept', '/kept', 5, '{not json'), "
                                      "('stale', 'kept', '/kept', 3, '{\"resourceId\":\"stale\"}')"),
                  "");
    }

    // The clock is read on both sides of the open, because the exact second of the rewrite cannot
    // be known.
    const auto before = base::unix_time_seconds();
    auto db = open_resource_database(library);
    ASSERT_TRUE(db) << db.error();
    const auto after = base::unix_time_seconds();
    sqlite3* c = db->get();

    auto expected_columns = full_columns;
    if (!has_renderer) {
        // Added last but one, after datablock, in the upgrade's order.
        expected_columns.erase(std::find(expected_columns.begin(), expected_columns.end(), "renderer"));
        expected_columns.insert(expected_columns.end() - 1, "renderer");
    }
    EXPECT_EQ(column_names(c), expected_columns);

    // The update time is selected last, so the comparison of the good row can cut it off and check
    // it separately.
    const auto rows = query_rows(c,
                                 "SELECT resource_id, category, subcategory, asset_type, file_path, renderer, "
                                 "section, title, slug, file_type, datablock, downloaded_at, created_at, "
                                 "is_directory, updated_at FROM resource_files ORDER BY resource_id");
    ASSERT_EQ(rows.size(), 3u);
    // Unreadable rows keep their values, with the defaults of the new columns.
    EXPECT_EQ(rows[0], (std::vector<std::string>{"broken", "kept", "", "", "/kept", "", "", "", "", "", "", "0",
                                                 "0", "0", "5"}));
    const auto& good = rows[1];
    // The values now come from the JSON. The renderer V-Ray is stored in its normalised form vray,
    // which also becomes the section.
    EXPECT_EQ(std::vector<std::string>(good.begin(), good.end() - 1),
              (std::vector<std::string>{"good", "材质", "木材", "material", "/library/good.zip", "vray", "vray",
                                        "Title good", "good-slug", "ZIP", "Oak", "100", "50", "0"}));
    // The update time is the moment of the rewrite, not a value from the record and not the 7
    // inserted above.
    const auto rewritten_at = std::stoull(good.back());
    EXPECT_GE(rewritten_at, before);
    EXPECT_LE(rewritten_at, after);
    EXPECT_EQ(rows[2].back(), "3");  // a record without its required keys is not rewritten
    // The marker holds the same second as the rewritten row.
    EXPECT_EQ(query_value(c, "SELECT value FROM library_meta WHERE key = 'resource_query_columns_v4_sections'"),
              std::to_string(rewritten_at));

    // A later preparation (a new process) finds the marker and rewrites nothing.
    ASSERT_EQ(exec_sql(c, "UPDATE resource_files SET title = 'changed by hand', updated_at = 1 WHERE resource_id = "
                          "'good'"),
              "");
    db = {};
    forget_prepared(library);
    auto again = open_resource_database(library);
    ASSERT_TRUE(again) << again.error();
    // The second preparation must not add the missing column again or change the order.
    EXPECT_EQ(column_names(again->get()), expected_columns);
    EXPECT_EQ(query_rows(again->get(), "SELECT title, updated_at FROM resource_files WHERE resource_id = 'good'"),
              (std::vector<std::vector<std::string>>{{"changed by hand", "1"}}));
}

INSTANTIATE_TEST_SUITE_P(BaseTables, OlderDatabase, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "WithRenderer" : "WithoutRenderer"; });

// Imports the older JSON index into a database whose trigger stops the import partway, then again
// with the trigger gone. The import has to be all or nothing, and it must happen only once per
// database.
TEST(LibraryDatabase, LegacyIndexIsImportedOnceAndAFailedImportLeavesNothing) {
    vantorel::test::LibrarySandbox sandbox;
    const auto library = sandbox.make_workspace("blender");
    // The update time of an imported record is the later of its two times: a has 300 and 200 and
    // gets 300, b has 100 and 400 and gets 400, and c keeps the helper's values and gets 100.
    auto a = make_record("a");
    a.downloaded_at = 300;
    a.created_at = 200;
    auto b = make_record("b");
    b.downloaded_at = 100;
    b.created_at = 400;
    auto c_record = make_record("c");
    vantorel::test::LibrarySandbox::write_legacy_index(library, {a, b, c_record});

    // An old database whose insert trigger refuses the third record.
    {
        auto raw = open_raw(resource_database_path(library));
        // The refused record is the last of the three, so a and b have been inserted by the time
        // the import fails and there is something to undo.
        ASSERT_EQ(exec_sql(raw.get(),
                           "CREATE TABLE resource_files (resource_id TEXT PRIMARY KEY, category TEXT NOT NULL, "
                           "subcategory TEXT NOT NULL DEFAULT '', asset_type TEXT NOT NULL DEFAULT '', favorite "
                           "INTEGER NOT NULL DEFAULT 0, updated_at INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT "
                           "NULL DEFAULT 0, file_size INTEGER NOT NULL DEFAULT 0, file_path TEXT NOT NULL, renderer "
                           "TEXT NOT NULL DEFAULT '', data_json TEXT NOT NULL) WITHOUT ROWID;"
                           "CREATE TRIGGER refuse_c BEFORE INSERT ON resource_files WHEN NEW.resource_id = 'c' "
                           "BEGIN SELECT RAISE(ABORT, 'third record refused'); END;"),
                  "");
    }
    auto failed = open_resource_database(library);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "写入资源索引失败：third record refused");
    {
        auto raw = open_raw(resource_database_path(library));
        // Neither the first two records nor the marker may remain; a marker left behind would keep
        // the next open from importing.
        EXPECT_EQ(query_value(raw.get(), "SELECT COUNT(*) FROM resource_files"), "0");
        EXPECT_EQ(query_value(raw.get(), "SELECT COUNT(*) FROM library_meta WHERE key = 'resource_json_migrated'"), "0");
        ASSERT_EQ(exec_sql(raw.get(), "DROP TRIGGER refuse_c"), "");
    }

    // The failure left the path unprepared: the next open imports everything.
    const auto before = base::unix_time_seconds();
    // The path is not forgotten by hand here: a failed open must not have entered it as prepared.
    auto db = open_resource_database(library);
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ(query_rows(db->get(), "SELECT resource_id, updated_at FROM resource_files ORDER BY resource_id"),
              (std::vector<std::vector<std::string>>{{"a", "300"}, {"b", "400"}, {"c", "100"}}));
    const auto marker = std::stoull(query_value(db->get(), "SELECT value FROM library_meta WHERE key = 'resource_json_migrated'"));
    EXPECT_GE(marker, before);

    // Imported once per file: a record removed afterwards does not come back.
    ASSERT_EQ(exec_sql(db->get(), "DELETE FROM resource_files WHERE resource_id = 'a'"), "");
    db = {};
    // Without this the open would skip the preparation, and the test would not show that the
    // marker alone prevents a second import.
    forget_prepared(library);
    auto again = open_resource_database(library);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(query_column(again->get(), "SELECT resource_id FROM resource_files ORDER BY resource_id"),
              (std::vector<std::string>{"b", "c"}));
}

// Two callers meet on a path that neither has prepared. The lock of the path lets one do the work,
// and the other must find it done.
TEST(LibraryDatabase, TwoThreadsOpeningANewDatabasePrepareItOnce) {
    ScratchDir dir;
    const auto library = dir / "library";
    StatementRecorder recorder;
    // Attaches the recorder to every connection opened while the observer is in scope, on either
    // thread.
    ScopedDatabaseOpenObserver observer([&](sqlite3* db) { recorder.attach(db); });

    std::latch start(2);
    // The slots start as errors, so a thread that never ran would be reported. Each thread writes
    // only its own slot, which needs no lock.
    std::expected<ResourceDatabase, std::string> results[2] = {std::unexpected(std::string("not run")),
                                                               std::unexpected(std::string("not run"))};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
            // Both threads leave the latch together, which makes it likely that their opens
            // overlap.
            start.arrive_and_wait();
            results[i] = open_resource_database(library);
        });
    // The results and statements are read only after both threads have ended.
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(results[0]) << results[0].error();
    ASSERT_TRUE(results[1]) << results[1].error();

    const auto statements = recorder.take();
    // One list per connection: each caller opened exactly one.
    ASSERT_EQ(statements.size(), 2u);
    int preparations = 0;
    for (const auto& [db, list] : statements) {
        if (ran_preparation(list)) {
            ++preparations;
        } else {
            // The other caller ran nothing but the two settings of every connection.
            EXPECT_EQ(list.size(), 2u);
            for (const auto& sql : list) EXPECT_NE(sql.find("PRAGMA"), std::string::npos) << sql;
        }
    }
    EXPECT_EQ(preparations, 1);
    for (auto& result : results) EXPECT_EQ(query_value(result->get(), "SELECT COUNT(*) FROM resource_files"), "0");
}

// The map holds a poisoned lock for this path. The open has to answer with an error and must not
// prepare without the lock's protection.
TEST(LibraryDatabase, APoisonedPathLockIsReported) {
    ScratchDir dir;
    const auto library = dir / "library";
    {
        // The map is process-wide, but the key lies in this test's scratch folder, so other tests
        // do not meet the poisoned lock.
        auto locks = library::resource_database_connections().lock_ignoring_poison();
        auto lock = std::make_shared<GuardedLock>();
        lock->poison_for_test();
        (*locks)[resource_database_path(library).string()] = lock;
    }
    auto db = open_resource_database(library);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error(), "资源数据库初始化失败：锁已损坏");
    // The lock is checked before anything is made on disk, so not even the records folder appears.
    EXPECT_FALSE(fs::exists(library / "records"));
}

// When the set cannot be read, an open cannot know that its path is prepared, so it prepares again
// and does not fail. The child ends with 0 if both opens did so and with 1 if not.
TEST(LibraryDatabase, APoisonedPreparedSetPreparesEveryOpen) {
    // In a child process, so that the poisoned process-wide set stays there.
    EXPECT_EXIT(
        {
            ScratchDir dir;
            StatementRecorder recorder;
            ScopedDatabaseOpenObserver observer([&](sqlite3* db) { recorder.attach(db); });
            library::prepared_database_paths().poison_for_test();
            int prepared = 0;
            for (int i = 0; i < 2; ++i) {
                // A failed open gets a code of its own, which keeps it apart from a wrong number
                // of preparations.
                if (!open_resource_database(dir / "library")) _exit(2);
                for (const auto& [db, list] : recorder.take()) prepared += ran_preparation(list) ? 1 : 0;
            }
            _exit(prepared == 2 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A poisoned map differs from a poisoned lock inside it: the map is still used, and both opens
// must succeed.
TEST(LibraryDatabase, APoisonedLockMapIsUsedAnyway) {
    EXPECT_EXIT(
        {
            ScratchDir dir;
            library::resource_database_connections().poison_for_test();
            _exit(open_resource_database(dir / "library") && open_resource_database(dir / "library") ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// With a link in place, the same path can lead to another file at any time, so having prepared the
// path once says nothing about the next open.
TEST(LibraryDatabase, ADatabaseBehindASymbolicLinkIsPreparedAtEveryOpen) {
    ScratchDir dir;
    ASSERT_TRUE(open_resource_database(dir / "real"));
    // Only the database file is a link; the folder around it is a real one.
    fs::create_directories(dir / "linked" / "records");
    fs::create_symlink(dir / "real" / "records" / "library.db", dir / "linked" / "records" / "library.db");

    StatementRecorder recorder;
    ScopedDatabaseOpenObserver observer([&](sqlite3* db) { recorder.attach(db); });
    // The first open of a path is prepared in any case, so the second round is the one that shows
    // the rule.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(open_resource_database(dir / "linked"));
        const auto statements = recorder.take();
        ASSERT_EQ(statements.size(), 1u);
        EXPECT_TRUE(ran_preparation(statements.begin()->second)) << "open " << i;
    }
}

TEST(LibraryDatabase, ADeletedFileIsPreparedAndImportedAgain) {
    vantorel::test::LibrarySandbox sandbox;
    const auto library = sandbox.make_workspace("max");
    vantorel::test::LibrarySandbox::write_legacy_index(library, {make_record("legacy")});
    {
        auto db = open_resource_database(library);
        ASSERT_TRUE(db) << db.error();
        EXPECT_EQ(query_value(db->get(), "SELECT COUNT(*) FROM resource_files"), "1");
    }
    // The log and shared-memory files go as well, so that nothing of the old database is picked up
    // beside the new file. Removing a file that does not exist is no error.
    for (const char* name : {"library.db", "library.db-wal", "library.db-shm"}) fs::remove(library / "records" / name);

    StatementRecorder recorder;
    ScopedDatabaseOpenObserver observer([&](sqlite3* db) { recorder.attach(db); });
    // The path is still in the prepared set, since nothing made the process forget it; the missing
    // file alone has to bring the preparation back.
    auto db = open_resource_database(library);
    ASSERT_TRUE(db) << db.error();
    const auto statements = recorder.take();
    ASSERT_EQ(statements.size(), 1u);
    EXPECT_TRUE(ran_preparation(statements.begin()->second));
    // The marker of the import was lost with the file, so the older index is read again.
    EXPECT_EQ(query_column(db->get(), "SELECT resource_id FROM resource_files"), std::vector<std::string>{"legacy"});
    EXPECT_EQ(query_value(db->get(), "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(column_names(db->get()), full_columns);

    // With the file in place and the path prepared, an open runs no preparation.
    db = {};
    // Throws away the statements of the open above, so the loop below sees those of the next open
    // alone.
    recorder.take();
    auto fast = open_resource_database(library);
    ASSERT_TRUE(fast) << fast.error();
    for (const auto& [handle, list] : recorder.take()) EXPECT_FALSE(ran_preparation(list));
}

// Vectors live in a virtual table, which cannot have a foreign key to the resource rows, so a
// vector can remain after its row is gone. The preparation removes such leftovers.
TEST(LibraryDatabase, VectorsWithoutTheirRowAreRemovedAtTheNextPreparation) {
    ScratchDir dir;
    const auto library = dir / "library";
    {
        auto db = open_resource_database(library);
        ASSERT_TRUE(db) << db.error();
        ASSERT_EQ(exec_sql(db->get(), "INSERT INTO resource_files (resource_id, category, file_path, data_json) "
                                      "VALUES ('kept', '模型', '/k', '{}')"),
                  "");
        // Only kept has a row in resource_files; ghost has a vector and nothing else.
        ASSERT_EQ(exec_sql(db->get(), "INSERT INTO visual_search_vectors (resource_id, embedding, category, "
                                      "model_version) VALUES ('kept', '" + vantorel::test::vector_text(1) +
                                          "', '模型', 'm'), ('ghost', '" + vantorel::test::vector_text(2) +
                                          "', '模型', 'm')"),
                  "");
    }
    {
        // Prepared already in this process: nothing is cleaned.
        auto db = open_resource_database(library);
        ASSERT_TRUE(db);
        EXPECT_EQ(query_value(db->get(), "SELECT COUNT(*) FROM visual_search_vectors"), "2");
    }
    // Makes the next open prepare again, which is the step that cleans.
    forget_prepared(library);
    auto db = open_resource_database(library);
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ(query_column(db->get(), "SELECT resource_id FROM visual_search_vectors"),
              std::vector<std::string>{"kept"});
}

// The second half runs in a child process because clearing SQLite's automatic extensions affects
// the whole process. The module is registered first, so that the open does not do so itself and
// undo the clearing. The exit codes tell a wrong or absent failure (1), a module that did not load
// (2) and an open that still fails after registration (3) apart.
TEST(LibraryDatabase, FailuresOfTheFolderAndOfTheVectorModuleAreReported) {
    ScratchDir dir;
    // A file where the records folder should be: the system's text alone.
    dir.write("blocked/records", "not a folder");
    auto blocked = open_resource_database(dir / "blocked");
    // A file already has the folder's name, so the folder cannot be created.
    ASSERT_FALSE(blocked);
    EXPECT_FALSE(blocked.error().empty());
    EXPECT_EQ(blocked.error().find("资源"), std::string::npos) << blocked.error();

    // Without the vector module the schema cannot be made, and the path stays unprepared.
    EXPECT_EXIT(
        {
            ScratchDir child;
            (void)base::ensure_sqlite_vec_registered();
            sqlite3_reset_auto_extension();
            auto db = open_resource_database(child / "library");
            if (db || db.error() != "初始化资源数据库失败：no such module: vec0") _exit(1);
            auto registered = base::register_sqlite_vec({fs::path(VANTOREL_BIN_DIR) / "vec0.so"});
            if (registered.load_failure) _exit(2);
            _exit(open_resource_database(child / "library") ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

// SQLite stores integers as signed 64-bit values. One above the largest of them,
// 9223372036854775808, would turn negative in a plain conversion, so it and everything larger is
// held at 9223372036854775807.
TEST(SqliteHelpers, UnsignedValuesAreClampedWhenBound) {
    EXPECT_EQ(clamp_to_int64(0), 0);
    EXPECT_EQ(clamp_to_int64(9223372036854775807ull), 9223372036854775807ll);
    EXPECT_EQ(clamp_to_int64(9223372036854775808ull), 9223372036854775807ll);
    EXPECT_EQ(clamp_to_int64(18446744073709551615ull), 9223372036854775807ll);
}

}  // namespace
