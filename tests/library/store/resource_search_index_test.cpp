// The search index of a library database: a search's total (within one category or none) answered
// through it equals the rows that the filter's LIKE selects, for texts in every searched column
// and in tags, in any ASCII case, with non-ASCII letters (which only match themselves, also where
// Unicode's case mapping would fold them onto ASCII letters), wildcard, quote and backslash
// characters and texts too short for it, after every kind of write, whether the written copies
// were filed into it or still wait; a database built before the index gets it when it opens; a
// missing, incomplete or damaged index is never trusted and stops no write.
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "library/library_db_support.hpp"
#include "library/store/library_database.hpp"
#include "library/store/record_store.hpp"
#include "library/store/resource_queries.hpp"
#include "support/library_records_fixture.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;
using namespace vantorel::library;
using vantorel::test::exec_sql;
using vantorel::test::make_record;
using vantorel::test::query_value;
using vantorel::test::ScratchDir;

using Row = vantorel::test::ResourceRow;

const test::RowWriting one_transaction{.one_transaction = true, .invalidate_caches = true};

std::vector<Row> rows_of(const std::vector<LocalResourceFile>& records) {
    std::vector<Row> rows;
    for (const auto& record : records) rows.push_back({record, test::DerivedColumns{}});
    return rows;
}

void run_sql(const fs::path& library, const std::string& sql) {
    auto db = open_resource_database(library);
    ASSERT_TRUE(db) << db.error();
    ASSERT_EQ(exec_sql(db->get(), sql), "") << sql;
    invalidate_library_caches(library);
}

// The rows of one library that the SQL filter of the query selects, the search tested by LIKE.
std::uint64_t rows_by_like_filter(const fs::path& library, const LocalResourceQuery& query) {
    const ResourceFilter filter = build_resource_filter(query, true, true);
    auto db = open_resource_database(library);
    EXPECT_TRUE(db) << db.error();
    if (!db) return 0;
    auto statement = SqliteStatement::prepare(db->get(), "SELECT COUNT(*) FROM resource_files" + filter.conditions);
    EXPECT_TRUE(statement) << statement.error();
    if (!statement) return 0;
    for (std::size_t i = 0; i < filter.parameters.size(); ++i)
        EXPECT_TRUE(statement->bind_text(static_cast<int>(i + 1), filter.parameters[i]));
    EXPECT_EQ(statement->step(), SQLITE_ROW);
    return static_cast<std::uint64_t>(sqlite3_column_int64(statement->get(), 0));
}

// The statements that answering the query ran.
std::string statements_of_page(const fs::path& library, const LocalResourceQuery& query) {
    vantorel::test::StatementRecorder recorder;
    ScopedDatabaseOpenObserver observer([&](sqlite3* db) { recorder.attach(db); });
    auto page = query_resource_page(library, query, 200);
    EXPECT_TRUE(page) << page.error();
    std::string run;
    for (const auto& [db, statements] : recorder.take())
        for (const auto& sql : statements) run += sql + "\n";
    return run;
}

bool answered_by_index(const fs::path& library, const LocalResourceQuery& query) {
    const std::string run = statements_of_page(library, query);
    return run.find("resource_search MATCH") != std::string::npos &&
           run.find("SELECT COUNT(*) FROM resource_files WHERE") == std::string::npos;
}

// "K" as KELVIN SIGN and "s" as LONG S: Unicode's case mapping folds both onto ASCII letters,
// which LIKE never does.
const std::string kelvin = "\xE2\x84\xAA";
const std::string long_s = "\xC5\xBF";

const std::vector<std::string>& searched_texts() {
    static const std::vector<std::string> texts = {
        "oak",   "OAK",    "Oak t",   "oAK-",  "éclair", "ÉCLAIR", "Écl",    "橡木",    "橡木桌",  "50%",
        "% g",   "a_b",    "_b",      "c\\d",  "\\d",    "\"hi\"", "say \"", "it's",   "kelvin", kelvin + "elv",
        "ße",    "stone",  long_s + "to", "ag-o", "_type", "子类",  "oakw",   "ok",     "o",      "slug-1",
        "zzz",   "zip",    "ak%",     "data",  "Éc",     "%",      "xyz\"",  "model",  "oak_t",  "ype",
    };
    return texts;
}

const char* const checked_categories[] = {"", "模型", "材质", "Oak", "无"};

// Every searched text within each checked category: the page's total is the LIKE filter's.
void expect_like_totals(const fs::path& library, const std::string& when) {
    for (const auto& text : searched_texts()) {
        for (const char* category : checked_categories) {
            LocalResourceQuery query;
            query.query = text;
            query.category = category;
            auto page = query_resource_page(library, query, 200);
            ASSERT_TRUE(page) << page.error();
            EXPECT_EQ(page->page.total, rows_by_like_filter(library, query))
                << when << ": '" << text << "' in '" << category << "'";
        }
    }
}

std::vector<LocalResourceFile> fixture_records() {
    static const std::vector<std::string> titles = {"Oak Table", "OAK-tag",  "oaken",     "Éclair",  "éclair",
                                                    "橡木桌",    "50% Grey", "a_b",       "c\\d",    "say \"hi\"",
                                                    "it's",      kelvin + "ELVIN", "Straße", long_s + "tone"};
    static const char* const categories[] = {"模型", "材质", "HDR", "Oak"};
    std::vector<LocalResourceFile> records;
    for (int i = 0; i < 140; ++i) {
        auto record = make_record("r" + std::to_string(100 + i), categories[i % 4], i % 3 ? "model" : "OAK_type");
        record.title = titles[i % titles.size()] + " " + std::to_string(i % 7);
        record.slug = i % 5 ? "slug-" + std::to_string(i) : "oak-slug";
        record.subcategory = i % 6 ? "子类" : (i % 4 ? "Éc" : "Oakwood");
        record.datablock = i % 11 ? "" : "DataOak";
        record.file_type = i % 8 ? "ZIP" : "Oak%";
        if (i % 4 == 0) record.tags = {"Tag-OAK", "橡木"};
        if (i % 9 == 0) record.tags = {"ÉCLAIR", "say \"hi\"", "xyz\""};
        records.push_back(std::move(record));
    }
    return records;
}

// A library in the folder holding the fixture's rows.
fs::path fixture_library(const ScratchDir& dir) {
    const auto library = dir / "lib";
    test::write_rows(library, rows_of(fixture_records()), one_transaction);
    return library;
}

// Drops the index and its mark, as in a database that an older build made, and makes the process
// forget the preparation, as a new process would.
void drop_search_index(const fs::path& library) {
    run_sql(library,
            "DROP TRIGGER resource_search_after_insert; DROP TRIGGER resource_search_after_delete; "
            "DROP TRIGGER resource_search_after_update; DROP TABLE resource_search; DROP TABLE resource_search_rows; "
            "DROP TABLE resource_search_pending; DROP INDEX idx_resource_file_type; "
            "DELETE FROM library_meta WHERE key = 'resource_search_v2'");
    forget_prepared_database(library);
}

bool index_ready(const fs::path& library) {
    auto db = open_resource_database(library);
    return db && search_index_ready(db->get());
}

std::string pending_copies(const fs::path& library) {
    auto db = open_resource_database(library);
    EXPECT_TRUE(db) << db.error();
    return db ? query_value(db->get(), "SELECT COUNT(*) FROM resource_search_pending") : "";
}

// Every copy filed: nothing waits, and the full-text index holds exactly the copies' texts (its
// check against the table it indexes fails on any entry left behind or missing).
void expect_index_in_step(const fs::path& library, const std::string& when) {
    EXPECT_EQ(pending_copies(library), "0") << when;
    auto db = open_resource_database(library);
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ(exec_sql(db->get(), "INSERT INTO resource_search (resource_search, rank) VALUES ('integrity-check', 1)"),
              "")
        << when;
}

TEST(ResourceSearchIndex, TotalsEqualTheLikeFilterAfterEveryWrite) {
    ScratchDir dir;
    const auto library = dir / "lib";
    auto records = fixture_records();
    // Half of the rows were written before the index existed: the open that finds none builds it
    // from them, and the other half goes through its triggers.
    test::write_rows(library, rows_of({records.begin(), records.begin() + 70}), one_transaction);
    drop_search_index(library);
    test::write_rows(library, rows_of({records.begin() + 70, records.end()}), one_transaction);
    ASSERT_TRUE(index_ready(library));
    expect_index_in_step(library, "written");
    expect_like_totals(library, "written");

    // The index answers a search of three characters or more, within a category or none, without
    // counting rows by LIKE; a shorter text and other filters count them.
    for (const char* category : {"", "模型"}) {
        LocalResourceQuery query;
        query.query = "Oak t";
        query.category = category;
        EXPECT_TRUE(answered_by_index(library, query)) << category;
        query.query = "ok";
        EXPECT_FALSE(answered_by_index(library, query)) << category;
        query.query = "oak";
        query.subcategory = "子类";
        EXPECT_FALSE(answered_by_index(library, query)) << category;
    }

    // The row writer: new texts in each searched column, tags added and removed, a move to
    // another category, a rename through the record store.
    auto changed = records[5];
    changed.title = "no longer";
    changed.tags = {"fresh OAK"};
    auto moved = records[6];
    moved.category = "材质";
    moved.slug = "oak-moved";
    auto retyped = records[7];
    retyped.asset_type = "oakish";
    retyped.file_type = "OAKZ";
    retyped.datablock = "oak block";
    retyped.subcategory = "Oakling";
    retyped.tags.clear();
    auto added = make_record("r9000", "模型", "model");
    added.title = "Brand new Éclair";
    added.tags = {"new_tag"};
    test::write_rows(library, rows_of({changed, moved, retyped, added}), one_transaction);
    expect_index_in_step(library, "rewritten");
    expect_like_totals(library, "rewritten");
    auto renamed = update_resource_record(library, "r110", [](LocalResourceFile& record) {
        record.title = "Renamed " + kelvin + "ELVIN";
        return std::expected<void, std::string>{};
    });
    ASSERT_TRUE(renamed) << renamed.error();
    expect_index_in_step(library, "renamed");
    expect_like_totals(library, "renamed");

    // Writes by plain SQL, as an older build or a tool makes them, each its own transaction that
    // files nothing: the searches take the copies they listed from the list.
    for (const char* sql : {
             "UPDATE resource_files SET title = 'OAKS' WHERE resource_id = 'r111'",
             "UPDATE resource_files SET category = 'Oak', slug = 'moved' WHERE resource_id = 'r112'",
             "UPDATE resource_files SET favorite = 1",
             "UPDATE resource_files SET datablock = 'c\\d data' WHERE resource_id IN ('r113', 'r114')",
             "UPDATE resource_tags SET tag = 'renamed' WHERE tag = 'Tag-OAK' AND resource_id = 'r104'",
             "INSERT INTO resource_tags (resource_id, tag) VALUES ('r101', 'oak-new'), ('r102', 'OAK-new')",
             "DELETE FROM resource_tags WHERE resource_id = 'r108'",
             "DELETE FROM resource_files WHERE resource_id IN ('r100', 'r116', 'r120')",
             "UPDATE resource_files SET resource_id = 'r1000' WHERE resource_id = 'r103'",
             "INSERT OR REPLACE INTO resource_files (resource_id, category, file_path, data_json, title, slug) "
             "VALUES ('r117', '模型', '/x', '{}', 'Replaced stone', 'replaced')",
             "UPDATE resource_files SET title = 'Oak first' WHERE resource_id = 'r119'",
             "PRAGMA recursive_triggers = OFF; INSERT OR REPLACE INTO resource_files (resource_id, category, "
             "file_path, data_json, title) VALUES ('r119', 'Oak', '/z', '{}', 'replaced without delete triggers')",
             "INSERT INTO resource_files (resource_id, category, file_path, data_json, title, datablock) "
             "VALUES ('r9001', 'Oak', '/y', '{}', 'say \"hi\" 50% a_b', 'OAK')",
             "UPDATE resource_files SET title = CAST('oak blob' AS BLOB) WHERE resource_id = 'r118'",
         }) {
        run_sql(library, sql);
        expect_like_totals(library, sql);
    }
    EXPECT_NE(pending_copies(library), "0");

    // The next process's first open files them.
    forget_prepared_database(library);
    expect_index_in_step(library, "opened again");
    expect_like_totals(library, "opened again");
    run_sql(library, "UPDATE resource_files SET title = 'Oak again' WHERE resource_id = 'r121'");

    // A bulk replacement drops and writes rows through the record store.
    std::vector<LocalResourceFile> kept(records.begin() + 30, records.begin() + 90);
    kept[0].title = "Oak replaced";
    auto replaced = replace_library_resource_records(library, kept);
    ASSERT_TRUE(replaced) << replaced.error();
    expect_index_in_step(library, "replaced");
    expect_like_totals(library, "replaced");
    EXPECT_TRUE(index_ready(library));
}

// A missing trigger or table makes the index incomplete: searches count the rows instead, and the
// next process's first open builds it again from the rows. A damaged index answers nothing wrong
// either.
TEST(ResourceSearchIndex, AnIncompleteOrDamagedIndexIsNotTrusted) {
    ScratchDir dir;
    const auto library = fixture_library(dir);
    LocalResourceQuery query;
    query.query = "oak";
    ASSERT_TRUE(answered_by_index(library, query));

    run_sql(library, "DROP TRIGGER resource_search_after_update");
    run_sql(library, "UPDATE resource_files SET title = 'Oak ' || title WHERE resource_id > 'r15' OR resource_id LIKE '%3'");
    EXPECT_FALSE(index_ready(library));
    EXPECT_FALSE(answered_by_index(library, query));
    expect_like_totals(library, "without the update trigger");

    forget_prepared_database(library);
    EXPECT_TRUE(index_ready(library));
    EXPECT_TRUE(answered_by_index(library, query));
    expect_like_totals(library, "built again");

    // Writes go on into a damaged index's library: the commit that cannot file their copies
    // keeps them listed and stores the rows.
    auto oak = make_record("r5000", "模型", "model");
    oak.title = "Damaged oak";
    run_sql(library, "DELETE FROM resource_search_data WHERE id > 1");
    test::store_records(library, {oak});
    expect_like_totals(library, "damaged");
    run_sql(library, "DROP TABLE resource_search_idx");
    oak.resource_id = "r5001";
    test::store_records(library, {oak});
    EXPECT_NE(pending_copies(library), "0");
    expect_like_totals(library, "broken");
}

// A process killed while it built the index leaves the database as it was: the next open builds
// it, and the totals are right.
TEST(ResourceSearchIndex, AKillWhileBuildingLeavesALibraryThatOpens) {
    ScratchDir dir;
    const auto library = fixture_library(dir);
    drop_search_index(library);
    const std::string path = resource_database_path(library).string();
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // Half of the building, inside its transaction, then gone without a word.
        sqlite3* db = nullptr;
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) _exit(2);
        const char* sql =
            "BEGIN DEFERRED;"
            "CREATE TABLE resource_search_rows (id INTEGER PRIMARY KEY, resource_id TEXT NOT NULL UNIQUE, title TEXT,"
            " slug TEXT, datablock TEXT);"
            "INSERT INTO resource_search_rows (resource_id, title, slug, datablock)"
            " SELECT resource_id, title, slug, datablock FROM resource_files;"
            "INSERT INTO library_meta (key, value) VALUES ('resource_search_v2', '1');";
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) _exit(3);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    EXPECT_TRUE(index_ready(library));
    LocalResourceQuery query;
    query.query = "oak";
    EXPECT_TRUE(answered_by_index(library, query));
    expect_like_totals(library, "after the kill");
}

// Turned off (as the benchmarks compare), a search counts its rows; the answer is the same.
TEST(ResourceSearchIndex, TurnedOffSearchesCountTheRows) {
    ScratchDir dir;
    const auto library = fixture_library(dir);
    LocalResourceQuery query;
    query.query = "Oak";
    const auto with_index = query_resource_page(library, query, 200);
    ASSERT_TRUE(with_index) << with_index.error();
    use_search_index(false);
    const bool counted = !answered_by_index(library, query);
    const auto without = query_resource_page(library, query, 200);
    use_search_index(true);
    EXPECT_TRUE(counted);
    ASSERT_TRUE(without) << without.error();
    EXPECT_EQ(with_index->page.total, without->page.total);
    EXPECT_EQ(with_index->page.total, rows_by_like_filter(library, query));
}

}  // namespace
