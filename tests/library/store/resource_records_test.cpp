/*
 * Checks how stored resource rows become records, and how the in-memory caches over them are
 * filled and dropped. Tests build a library in a scratch folder, write rows through write_records
 * or raw SQL, then compare what the read functions return. The record cache and the count cache
 * are keyed by the database path, so a fresh scratch folder keeps one test's entries apart from
 * another's. To tell a cached answer from a fresh read, tests change the database without telling
 * the cache and see which title comes back.
 */
#include "library/store/resource_records.hpp"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "library/library_db_support.hpp"
#include "library/store/library_caches.hpp"
#include "library/store/library_database.hpp"
#include "library/store/library_states.hpp"
#include "library/store/max_texture_files.hpp"
#include "library/store/resource_rows.hpp"
#include "records/json_codec.hpp"
#include "support/library_records_fixture.hpp"
#include "support/library_sandbox.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;
using namespace vantorel::library;
using vantorel::test::exec_sql;
using vantorel::test::LibrarySandbox;
using vantorel::test::make_record;
using vantorel::test::ScratchDir;
using vantorel::test::StatementRecorder;
using vantorel::test::write_records;

// Stores a data_json text directly, as a damaged or foreign row would be.
void insert_raw_row(const fs::path& library, const std::string& id, const std::string& data_json) {
    auto db = open_resource_database(library);
    ASSERT_TRUE(db) << db.error();
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db->get(),
                                 "INSERT INTO resource_files (resource_id, category, file_path, data_json) "
                                 "VALUES (?1, '模型', '/f', ?2)",
                                 -1, &statement, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(statement, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 2, data_json.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(db->get());
    sqlite3_finalize(statement);
}

// Changes the title by SQL alone, so a cache filled earlier keeps its old title until it is
// invalidated. Id and title are pasted into the SQL text, so they must hold no single quote.
void set_title_behind_the_cache(const fs::path& library, const std::string& id, const std::string& title) {
    auto db = open_resource_database(library);
    ASSERT_TRUE(db) << db.error();
    ASSERT_EQ(exec_sql(db->get(), "UPDATE resource_files SET data_json = json_set(data_json, '$.title', '" + title +
                                      "') WHERE resource_id = '" + id + "'"),
              "");
}

std::vector<std::string> titles(const std::vector<LocalResourceFile>& records) {
    std::vector<std::string> out;
    for (const auto& record : records) out.push_back(record.title);
    return out;
}

bool cached(const fs::path& library) {
    return library::resource_record_cache().lock().value()->contains(resource_database_path(library).string());
}

// Members of a record object without the braces, so that a case can append a key, repeat one, or
// add text after the closing brace. ID is a placeholder for text_with_id.
const std::string nine_keys =
    R"("resourceId":"ID","slug":"s","title":"t","category":"模型","fileType":"ZIP","fileSize":1,)"
    R"("filePath":"/f","sourceUrl":"","downloadedAt":5)";

// Replaces the first ID found, which in nine_keys is the value of resourceId; the key itself
// spells Id and does not match. Without a match, find gives npos and replace throws
// std::out_of_range.
std::string text_with_id(std::string text, const std::string& id) {
    text.replace(text.find("ID"), 2, id);
    return text;
}

TEST(StoredRecordReading, WhichDataJsonTextsRead) {
    ScratchDir dir;
    const auto library = dir / "library";
    // An unknown extra key is accepted, while a missing downloadedAt, a repeated title, an empty
    // object and text after the object are refused. The id also goes into its own column, so a
    // refused text can still be looked up.
    const std::tuple<std::string, std::string, bool> cases[] = {
        {"nine", "{" + text_with_id(nine_keys, "nine") + "}", true},
        {"unknown-key", "{" + text_with_id(nine_keys, "unknown-key") + R"(,"somethingNew":[1,2]})", true},
        {"no-downloaded-at", R"({"resourceId":"no-downloaded-at","slug":"s","title":"t","category":"模型",)"
                             R"("fileType":"ZIP","fileSize":1,"filePath":"/f","sourceUrl":""})",
         false},
        {"twice", "{" + text_with_id(nine_keys, "twice") + R"(,"title":"again"})", false},
        {"empty", "{}", false},
        {"trailing", "{" + text_with_id(nine_keys, "trailing") + "} x", false},
    };
    for (const auto& [id, text, readable] : cases) insert_raw_row(library, id, text);

    auto db = open_resource_database(library);
    ASSERT_TRUE(db);
    // Unreadable rows do not fail the bulk read: four of the six rows are left out and the call
    // still succeeds. The lookup by id below is stricter and returns the error instead.
    auto all = read_all_resource_records(db->get());
    ASSERT_TRUE(all) << all.error();
    std::vector<std::string> ids;
    for (const auto& record : *all) ids.push_back(record.resource_id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"nine", "unknown-key"}));

    for (const auto& [id, text, readable] : cases) {
        SCOPED_TRACE(id);
        auto by_id = read_resource_records_by_ids(library, {id});
        if (readable) {
            ASSERT_TRUE(by_id) << by_id.error();
            ASSERT_TRUE(by_id->contains(id));
        } else {
            // The same text goes straight through the JSON reader, whose message must reappear
            // after the store's prefix, so the expected error follows the reader's wording.
            const auto reader = vantorel::json::from_text<LocalResourceFile>(text);
            ASSERT_FALSE(reader);
            ASSERT_FALSE(by_id);
            EXPECT_EQ(by_id.error(), "资源记录格式无效：" + reader.error());
        }
    }
    // A missing key names the first one missing, in the order of the required keys.
    EXPECT_NE(read_resource_records_by_ids(library, {"no-downloaded-at"}).error().find("downloadedAt"),
              std::string::npos);
    EXPECT_NE(read_resource_records_by_ids(library, {"empty"}).error().find("resourceId"), std::string::npos);

    // Keys left out read as their defaults.
    LocalResourceFile expected;
    expected.resource_id = "nine";
    expected.slug = "s";
    expected.title = "t";
    expected.category = "模型";
    expected.file_type = "ZIP";
    expected.file_size = 1;
    expected.file_path = "/f";
    expected.downloaded_at = 5;
    EXPECT_EQ(read_resource_records_by_ids(library, {"nine"})->at("nine"), expected);
}

TEST(StoredRecordReading, AllRowsComeInLibraryOrder) {
    ScratchDir dir;
    const auto library = dir / "library";
    auto record = [](std::string id, std::string category, std::string subcategory) {
        auto r = make_record(std::move(id), std::move(category));
        r.subcategory = std::move(subcategory);
        r.title = r.resource_id;
        return r;
    };
    // The expected order compares category without regard to case, then subcategory with the empty
    // one in front, then the newer updated_at, then the name. So new (A, X, 9) precedes a-old and
    // z-old (a, x, 1), while b comes last although its updated_at is 9 too. Writing z-old before
    // a-old shows that insertion order does not settle the tie.
    write_records(library, {record("z-old", "a", "x")}, {.updated_at = 1});
    write_records(library, {record("new", "A", "X"), record("b", "B", "")}, {.updated_at = 9});
    write_records(library, {record("a-old", "a", "x")}, {.updated_at = 1});
    write_records(library, {record("first", "a", "")}, {.updated_at = 1});
    auto db = open_resource_database(library);
    ASSERT_TRUE(db);
    EXPECT_EQ(titles(read_all_resource_records(db->get()).value()),
              (std::vector<std::string>{"first", "new", "a-old", "z-old", "b"}));
}

TEST(StoredRecordReading, ChosenIdsAreReadInStatementsOfAtMost900) {
    ScratchDir dir;
    const auto library = dir / "library";
    write_records(library, {make_record("id0"), make_record("id900"), make_record("id1800")});
    std::vector<std::string> ids;
    // These 1801 ids split as 900 + 900 + 1. The stored ones sit at the edges: id0 opens the first
    // batch, id900 the second, and id1800 is alone in the third, so an off-by-one at a boundary
    // would lose a record.
    for (int i = 0; i <= 1800; ++i) ids.push_back("id" + std::to_string(i));

    StatementRecorder recorder;
    std::expected<std::map<std::string, LocalResourceFile>, std::string> found;
    {
        ScopedDatabaseOpenObserver observer([&](sqlite3* db) { recorder.attach(db); });
        found = read_resource_records_by_ids(library, ids);
    }
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->size(), 3u);
    EXPECT_TRUE(found->contains("id1800"));

    // One question mark stands for one bound id, so counting them gives the batch size. The WHERE
    // filter leaves out other statements that opening the database may run.
    std::vector<long> placeholders;
    for (const auto& [db, statements] : recorder.take())
        for (const auto& sql : statements)
            if (sql.find("WHERE resource_id IN (") != std::string::npos)
                placeholders.push_back(std::count(sql.begin(), sql.end(), '?'));
    EXPECT_EQ(placeholders, (std::vector<long>{900, 900, 1}));

    // No ids: nothing is opened.
    EXPECT_TRUE(read_resource_records_by_ids(dir / "never-made", {})->empty());
    EXPECT_FALSE(fs::exists(dir / "never-made"));
}

TEST(RecordCache, ServesCopiesUntilInvalidated) {
    ScratchDir dir;
    const auto library = dir / "library";
    auto record = make_record("r");
    record.title = "v1";
    write_records(library, {record});

    auto first = load_library_resource_records(library);
    EXPECT_EQ(titles(first), std::vector<std::string>{"v1"});
    // Changes the caller's vector. If the load handed out the cached records themselves, the next
    // load would show this title.
    first.front().title = "changed by the caller";

    set_title_behind_the_cache(library, "r", "v2");
    // Still v1 although the row now says v2, so this load came from memory; after the invalidation
    // the database is read again.
    EXPECT_EQ(titles(load_library_resource_records(library)), std::vector<std::string>{"v1"});
    invalidate_library_caches(library);
    EXPECT_EQ(titles(load_library_resource_records(library)), std::vector<std::string>{"v2"});
}

TEST(RecordCache, AReadOvertakenByAnInvalidationIsNotStored) {
    ScratchDir dir;
    const auto library = dir / "library";
    auto record = make_record("r");
    record.title = "v1";
    write_records(library, {record});

    {
        // A writer commits and drops the cache between the read and the store.
        ScopedRecordCacheStoreHook hook([&](const fs::path& read) {
            set_title_behind_the_cache(read, "r", "v2");
            invalidate_library_caches(read);
        });
        // The caller gets v1, which was current when it was read. Storing it would serve the
        // outdated title to later loads, so the load has to notice the invalidation and keep its
        // result out of the cache.
        EXPECT_EQ(titles(load_library_resource_records(library)), std::vector<std::string>{"v1"});
    }
    EXPECT_FALSE(cached(library));
    EXPECT_EQ(titles(load_library_resource_records(library)), std::vector<std::string>{"v2"});
    EXPECT_TRUE(cached(library));

    // Empties the cache again, or the next load would answer from memory and not reach the store
    // hook.
    invalidate_library_caches(library);
    {
        // A replacement stored meanwhile wins over the older read.
        auto replaced = make_record("r");
        replaced.title = "v3";
        ScopedRecordCacheStoreHook hook([&](const fs::path& read) { replace_cached_library_records(read, {replaced}); });
        EXPECT_EQ(titles(load_library_resource_records(library)), std::vector<std::string>{"v2"});
    }
    // v3 exists in the cache alone, as the row still says v2, so this result proves that the older
    // read did not overwrite the replacement.
    EXPECT_EQ(titles(load_library_resource_records(library)), std::vector<std::string>{"v3"});
}

TEST(RecordCache, FallsBackToTheLegacyIndexWithoutCachingIt) {
    ScratchDir dir;
    const auto library = dir / "library";
    // A plain file named records keeps the database folder from being created, so the database
    // cannot be opened and the load turns to the legacy index.
    dir.write("library/records", "a file where the records folder should be");
    LibrarySandbox::write_legacy_index(library, {make_record("old1"), make_record("old2")});

    auto records = load_library_resource_records(library);
    std::vector<std::string> ids;
    for (const auto& r : records) ids.push_back(r.resource_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"old1", "old2"}));
    EXPECT_FALSE(cached(library));

    // With the index gone as well, the load has neither source and gives an empty list instead of
    // an error.
    fs::remove(library / "profiles" / "resource-files.json");
    EXPECT_TRUE(load_library_resource_records(library).empty());
    EXPECT_FALSE(cached(library));
}

TEST(RecordCache, InvalidationDropsTheLibrarysRecordsAndBothCountEntries) {
    ScratchDir dir;
    const auto library = dir / "library";
    const auto other = dir / "other";
    write_records(library, {make_record("r")});
    write_records(other, {make_record("o")});
    load_library_resource_records(library);
    load_library_resource_records(other);

    const std::string key = resource_database_path(library).string();
    // The doubled slash makes this a different string but an equal path, since fs::path compares
    // by components. Its count entry must go too, which a lookup by the plain string alone would
    // miss.
    const std::string same_by_components = (library / "records").string() + "//library.db";
    const std::string other_key = resource_database_path(other).string();
    {
        auto counts = category_count_cache().lock();
        ASSERT_TRUE(counts);
        for (const auto& k : {key, other_key}) {
            (**counts)[{k, false}] = {};
            (**counts)[{k, true}] = {};
        }
        (**counts)[{same_by_components, true}] = {};
    }

    invalidate_category_count_cache(library);
    {
        auto counts = category_count_cache().lock();
        EXPECT_FALSE((*counts)->contains({key, false}));
        EXPECT_FALSE((*counts)->contains({key, true}));
        EXPECT_FALSE((*counts)->contains({same_by_components, true}));
        EXPECT_TRUE((*counts)->contains({other_key, true}));
    }
    EXPECT_TRUE(cached(library));  // the records stay until the library's caches are dropped

    {
        // Puts a count entry back, as the call above removed it; otherwise the check after the
        // full invalidation would pass without testing anything.
        auto counts = category_count_cache().lock();
        (**counts)[{key, false}] = {};
    }
    invalidate_library_caches(library);
    EXPECT_FALSE(cached(library));
    EXPECT_TRUE(cached(other));
    auto counts = category_count_cache().lock();
    EXPECT_FALSE((*counts)->contains({key, false}));
    EXPECT_TRUE((*counts)->contains({other_key, false}));
}

TEST(RecordCache, APoisonedCacheIsBypassed) {
    // Poisoning would outlive this test, so the body runs in a child process that is judged by its
    // exit code. Code 1 means the first load did not return the one record, and 2 means the load
    // after the invalidation did not.
    EXPECT_EXIT(
        {
            ScratchDir dir;
            write_records(dir / "library", {make_record("r")});
            library::resource_record_cache().poison_for_test();
            category_count_cache().poison_for_test();
            if (load_library_resource_records(dir / "library").size() != 1) _exit(1);
            invalidate_library_caches(dir / "library");
            _exit(load_library_resource_records(dir / "library").size() == 1 ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(MaxTextureFiles, ByExtensionOnly) {
    const std::tuple<const char*, bool> cases[] = {
        {"/t/wood.JPG", true},     {"/t/wood.tiff", true}, {"/t/scene.max", false},
        {"/t/no_extension", false}, {"/t/a.Psd", true},     {"relative/x.webp", true},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(is_max_texture_file(path), expected) << path;
    // This form takes the bare extension without a dot and expects it in lower case already, while
    // is_max_texture_file above accepts either case.
    EXPECT_TRUE(is_max_texture_extension("hdr"));
    EXPECT_FALSE(is_max_texture_extension("HDR"));
}

}  // namespace
