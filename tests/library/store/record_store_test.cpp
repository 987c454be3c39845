/*
 * Runs the resource record store against real databases in scratch folders and checks both the
 * rows on disk and the in-process caches. Tests seed rows with write_records, whose updated_at of
 * 1 marks a row as untouched, then call the store and look for rows whose time has moved. The
 * helpers open their own connection for each query, so they see what was committed and not what a
 * pending transaction holds. Statement recording shows how the store brackets its work in
 * transactions. The two caches are shared by the whole process and keyed by database path, so
 * tests plant entries just before the call whose effect on them is checked.
 */
#include "library/store/record_store.hpp"

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_files.hpp"
#include "base/path_forms.hpp"
#include "library/library_db_support.hpp"
#include "library/store/library_caches.hpp"
#include "library/store/library_database.hpp"
#include "library/store/library_states.hpp"
#include "library/store/resource_records.hpp"
#include "library/store/resource_rows.hpp"
#include "records/comfyui_records.hpp"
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
using vantorel::test::query_column;
using vantorel::test::query_rows;
using vantorel::test::query_value;
using vantorel::test::ScratchDir;
using vantorel::test::StatementRecorder;
using vantorel::test::write_records;

using Statements = std::vector<std::string>;

// Uses EXPECT because a gtest ASSERT cannot return from a function that yields a value. On failure
// the test is marked failed and the caller gets a default-constructed handle.
ResourceDatabase open_or_fail(const fs::path& library) {
    auto db = open_resource_database(library);
    EXPECT_TRUE(db) << db.error();
    return db ? std::move(*db) : ResourceDatabase();
}

// resource_id -> updated_at of every row.
std::map<std::string, std::string> updated_at_by_id(const fs::path& library) {
    // Times come back as text, so tests compare them with the string "1" and not with a number.
    auto db = open_or_fail(library);
    std::map<std::string, std::string> times;
    for (const auto& row : query_rows(db.get(), "SELECT resource_id, updated_at FROM resource_files"))
        times[row[0]] = row[1];
    return times;
}

// Sorted by id, so expected lists are written in id order whatever order the rows were inserted
// in.
std::vector<std::string> stored_ids(const fs::path& library) {
    auto db = open_or_fail(library);
    return query_column(db.get(), "SELECT resource_id FROM resource_files ORDER BY resource_id");
}

// Gives nullopt both when the row is missing and when its JSON does not read, but the second case
// also marks the test as failed. Callers can therefore take a quiet nullopt as "no such row".
std::optional<LocalResourceFile> stored_record(const fs::path& library, const std::string& id) {
    auto db = open_or_fail(library);
    const auto text = query_value(db.get(), "SELECT data_json FROM resource_files WHERE resource_id = '" + id + "'");
    if (text.empty()) return std::nullopt;
    auto record = vantorel::json::from_text<LocalResourceFile>(text);
    EXPECT_TRUE(record) << record.error();
    return record ? std::optional(*record) : std::nullopt;
}

// Every statement run on the connections opened while `action` ran, in order.
Statements statements_of(const std::function<void()>& action) {
    // The recorder is declared outside the inner block so that it outlives the observer whose
    // callback refers to it. The block ends the observation before the statements are taken.
    StatementRecorder recorder;
    {
        ScopedDatabaseOpenObserver observer([&](sqlite3* db) { recorder.attach(db); });
        action();
    }
    Statements all;
    // Statements are joined connection by connection, so comparing positions in the result says
    // something about order only within one connection.
    for (auto& [db, statements] : recorder.take()) all.insert(all.end(), statements.begin(), statements.end());
    return all;
}

// Compares whole statements, so a count for "COMMIT" is not raised by a longer statement that
// merely contains the word. any_containing is the loose counterpart.
long count_equal(const Statements& statements, std::string_view text) {
    return std::count(statements.begin(), statements.end(), text);
}

bool any_containing(const Statements& statements, std::string_view text) {
    return std::any_of(statements.begin(), statements.end(),
                       [&](const std::string& s) { return s.find(text) != std::string::npos; });
}

bool record_cached(const fs::path& library) {
    return library::resource_record_cache().lock().value()->contains(resource_database_path(library).string());
}

// Plants empty entries under the keys the store uses, so a later lookup tells whether a call
// dropped them. The record cache lock is a temporary that ends with its statement, while the
// counts lock is held in a variable across both insertions. Counts have two keys per library, one
// for each value of the flag.
void fill_caches(const fs::path& library) {
    const auto key = resource_database_path(library).string();
    (**library::resource_record_cache().lock())[key] = {};
    auto counts = category_count_cache().lock();
    (**counts)[{key, false}] = {};
    (**counts)[{key, true}] = {};
}

// True as soon as one of the two keys is left. An EXPECT_FALSE on it therefore demands that both
// are gone.
bool counts_cached(const fs::path& library) {
    const auto key = resource_database_path(library).string();
    auto counts = category_count_cache().lock();
    return (*counts)->contains({key, false}) || (*counts)->contains({key, true});
}

// The "hdr" asset type is what sends a record to the shared library in the by-library tests; a
// plain make_record goes to the workspace.
LocalResourceFile shared_record(std::string id) { return make_record(std::move(id), "HDR", "hdr"); }

// ---------------------------------------------------------------------------------------------
// Storing lists.

TEST(StoreResourceRecords, AnEmptyListNeitherOpensNorCreatesTheDatabase) {
    // The library folder is deliberately not created, so its absence after the call proves that
    // nothing was opened on the way.
    ScratchDir dir;
    const auto statements = statements_of([&] { EXPECT_TRUE(store_resource_records(dir / "library", {})); });
    EXPECT_TRUE(statements.empty());
    EXPECT_FALSE(fs::exists(dir / "library"));
}

// One existing and two new records are stored in a single call. The counts of BEGIN and COMMIT
// prove that the list shares one transaction and is not committed row by row.
TEST(StoreResourceRecords, OneDeferredTransactionOneTimeAndCachesDroppedAfterwards) {
    ScratchDir dir;
    const auto library = dir / "library";
    write_records(library, {make_record("a")});
    // Planted after the seed write, so the entries are in place when the store runs and their
    // absence later is the store's doing.
    fill_caches(library);

    auto b = make_record("b");
    b.tags = {"oak"};
    const auto statements = statements_of([&] {
        auto stored = store_resource_records(library, {make_record("a"), b, make_record("c")});
        EXPECT_TRUE(stored) << stored.error();
    });
    EXPECT_EQ(count_equal(statements, "BEGIN DEFERRED"), 1);
    EXPECT_EQ(count_equal(statements, "COMMIT"), 1);
    EXPECT_FALSE(any_containing(statements, "ROLLBACK"));

    const auto times = updated_at_by_id(library);
    ASSERT_EQ(times.size(), 3u);
    // Row a existed with time 1 and was passed with the same content, yet its time moves: storing
    // a list does not skip unchanged rows. The equal times of a, b and c show that one time is
    // used for the whole list.
    EXPECT_NE(times.at("a"), "1");
    EXPECT_EQ(times.at("a"), times.at("b"));
    EXPECT_EQ(times.at("b"), times.at("c"));
    EXPECT_FALSE(record_cached(library));
    EXPECT_FALSE(counts_cached(library));
}

// The list is all or nothing, and the caches follow the commit: as the database content did not
// change, cached entries are still right and must stay.
TEST(StoreResourceRecords, AFailedRowRollsBackTheWholeListAndKeepsTheCaches) {
    ScratchDir dir;
    const auto library = dir / "library";
    write_records(library, {make_record("a")});
    {
        // The trigger aborts the insert of id b only. The block closes this connection before the
        // store opens its own.
        auto db = open_or_fail(library);
        ASSERT_EQ(exec_sql(db.get(), "CREATE TRIGGER refuse_b BEFORE INSERT ON resource_files "
                                     "WHEN NEW.resource_id = 'b' BEGIN SELECT RAISE(ABORT, 'no b'); END"),
                  "");
    }
    fill_caches(library);
    // "new" stands before "b", so its row has already been written inside the transaction when b
    // fails. Only a rollback of the whole list can make it vanish again.
    auto stored = store_resource_records(library, {make_record("new"), make_record("b")});
    ASSERT_FALSE(stored);
    // The message is the store's own prefix followed by the text raised in the trigger, so
    // SQLite's reason reaches the caller.
    EXPECT_EQ(stored.error(), "写入资源索引失败：no b");
    EXPECT_EQ(stored_ids(library), std::vector<std::string>{"a"});
    EXPECT_TRUE(record_cached(library));
    EXPECT_TRUE(counts_cached(library));
}

// ---------------------------------------------------------------------------------------------
// Bulk replacement.

TEST(ReplaceLibraryResourceRecords, WritesOnlyWhatChangedAndCachesThePassedList) {
    // Records a and c carry tags and b has none, so the tag table later shows whether the rows
    // that belong to a deleted record went with it.
    ScratchDir dir;
    const auto library = dir / "library";
    auto a = make_record("a");
    a.tags = {"wood"};
    auto c = make_record("c");
    c.tags = {"stone"};
    // In one transaction, which files the rows' search copies (rows written one statement at a
    // time leave them to the next commit, which would write them).
    write_records(library, {a, make_record("b"), c}, {.one_transaction = true});
    {
        auto db = open_or_fail(library);
        // Gives c one embedding and one vector row. When c is deleted further down, the two tables
        // are expected to behave differently.
        ASSERT_EQ(exec_sql(db.get(), "INSERT INTO visual_search_embeddings VALUES ('c', '/p.jpg', 1, 2, 'm', x'00')"), "");
        ASSERT_EQ(exec_sql(db.get(), "INSERT INTO visual_search_vectors (resource_id, embedding, category, model_version) "
                                     "VALUES ('c', '" + vantorel::test::vector_text(1) + "', '模型', 'm')"),
                  "");
    }
    // The list is taken from the loader and not built by hand, so handing it back unchanged is the
    // same content as far as the comparison goes.
    const auto content = load_library_records(library).value();
    ASSERT_EQ(content.size(), 3u);

    // The same content: a transaction that writes nothing.
    const auto unchanged = statements_of([&] {
        auto replaced = replace_library_resource_records(library, content);
        EXPECT_TRUE(replaced) << replaced.error();
    });
    // The transaction is opened and committed even when there is nothing to write; the absence of
    // INSERT and DELETE is what shows that the rows were compared first.
    EXPECT_EQ(count_equal(unchanged, "BEGIN DEFERRED"), 1);
    EXPECT_EQ(count_equal(unchanged, "COMMIT"), 1);
    EXPECT_FALSE(any_containing(unchanged, "INSERT"));
    EXPECT_FALSE(any_containing(unchanged, "DELETE"));
    for (const auto& [id, time] : updated_at_by_id(library)) EXPECT_EQ(time, "1") << id;

    // Storing the same list rewrites every row.
    ASSERT_TRUE(store_resource_records(library, content));
    // The contrast to the replacement above: the same list goes in, but store_resource_records
    // moves the time of each row.
    for (const auto& [id, time] : updated_at_by_id(library)) EXPECT_NE(time, "1") << id;

    // One changed, one kept, one vanished.
    {
        auto db = open_or_fail(library);
        // Sets the times back to 1, so the next call's writes can be told from those just made.
        ASSERT_EQ(exec_sql(db.get(), "UPDATE resource_files SET updated_at = 1"), "");
    }
    invalidate_library_caches(library);  // the current list comes from the database
    // Looks the record up in the loaded list, so b stays identical to the stored one. The id must
    // be present, as the result is dereferenced directly.
    const auto read_back = [&](std::string_view id) {
        return *std::find_if(content.begin(), content.end(), [&](const auto& r) { return r.resource_id == id; });
    };
    auto changed_a = read_back("a");
    changed_a.title = "Renamed";
    // Against the stored a, b and c this list asks for one rewrite, one row left alone and one
    // deletion, because c is missing from it.
    const std::vector<LocalResourceFile> next{changed_a, read_back("b")};
    {
        // The lock must be released before the call below, which drops entries from this same
        // cache; the block sees to that.
        auto counts = category_count_cache().lock();
        (**counts)[{resource_database_path(library).string(), false}] = {};
    }
    auto replaced = replace_library_resource_records(library, next);
    ASSERT_TRUE(replaced) << replaced.error();

    const auto times = updated_at_by_id(library);
    // Two rows are left because c was deleted. Row a has a new time for its new title, while b
    // still has 1 and so was not written.
    EXPECT_EQ(times.size(), 2u);
    EXPECT_NE(times.at("a"), "1");
    EXPECT_EQ(times.at("b"), "1");
    EXPECT_EQ(stored_record(library, "a")->title, "Renamed");
    {
        auto db = open_or_fail(library);
        // Deleting c also removes its tags and its embedding, but its vector row stays behind.
        // Code that reads the vectors must therefore expect ids without a record.
        EXPECT_EQ(query_column(db.get(), "SELECT DISTINCT resource_id FROM resource_tags"), std::vector<std::string>{"a"});
        EXPECT_EQ(query_value(db.get(), "SELECT COUNT(*) FROM visual_search_embeddings"), "0");
        EXPECT_EQ(query_column(db.get(), "SELECT resource_id FROM visual_search_vectors"), std::vector<std::string>{"c"});
    }
    // The two caches are treated differently: the record cache now holds exactly the passed list,
    // while the counts are dropped and have to be computed again.
    EXPECT_EQ(library::resource_record_cache().lock().value()->at(resource_database_path(library).string()), next);
    EXPECT_FALSE(counts_cached(library));

    // A cached list is taken as the current content: what it lacks is written again.
    {
        // The times go back to 1 once more, this time to see which rows are written when the cache
        // and the database disagree.
        auto db = open_or_fail(library);
        ASSERT_EQ(exec_sql(db.get(), "UPDATE resource_files SET updated_at = 1"), "");
    }
    (**library::resource_record_cache().lock())[resource_database_path(library).string()] = {read_back("b")};
    // The database holds a and b, but the planted cache knows only b. The comparison trusts the
    // cache, so a counts as new and is written again, while b matches and keeps time 1.
    ASSERT_TRUE(replace_library_resource_records(library, next));
    EXPECT_NE(updated_at_by_id(library).at("a"), "1");
    EXPECT_EQ(updated_at_by_id(library).at("b"), "1");

    // An empty list empties the library.
    ASSERT_TRUE(replace_library_resource_records(library, {}));
    // After the replacement the cache has an entry with an empty list, which is not the same as
    // having no entry: at() would throw for a missing key.
    EXPECT_TRUE(stored_ids(library).empty());
    EXPECT_TRUE(library::resource_record_cache().lock().value()->at(resource_database_path(library).string()).empty());
}

// If the cache lock cannot be taken, the replacement has to give up before it touches the
// database, since it could neither compare with the cached list nor store the new one.
TEST(ReplaceLibraryResourceRecords, APoisonedRecordCacheStopsBeforeAnythingIsWritten) {
    // The body runs in a child process, because a poisoned cache would otherwise stay poisoned for
    // the tests that follow. The exit code names the step that went wrong: 3 for the setup, 1 for
    // a replacement that succeeded or gave another message, 2 for a library that does not hold
    // exactly one record, 0 when all is well.
    EXPECT_EXIT(
        {
            ScratchDir dir;
            const auto library = dir / "library";
            {
                auto db = open_resource_database(library);
                if (!db || !upsert_resource_file_row(db->get(), make_record("a"), 1)) _exit(3);
            }
            library::resource_record_cache().poison_for_test();
            auto replaced = replace_library_resource_records(library, {make_record("b")});
            if (replaced || replaced.error() != "资源索引缓存被占用") _exit(1);
            _exit(load_library_records(library).value().size() == 1 ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

// A replacement covers both libraries each time, even one for which the list has no records.
TEST(ReplaceResourceRecordsByLibrary, SplitsByLibraryAndEmptiesTheSharedOne) {
    LibrarySandbox sandbox;
    const auto workspace = sandbox.make_workspace("blender");
    const auto shared = sandbox.make_shared();
    write_records(workspace, {make_record("old-model")});
    write_records(shared, {shared_record("old-hdr")});

    // m1 and m2 land in the workspace and h1 in the shared library, each keeping its order by id.
    // Both old rows disappear, since neither is in the list.
    ASSERT_TRUE(replace_resource_records_by_library({make_record("m1"), shared_record("h1"), make_record("m2")}));
    EXPECT_EQ(stored_ids(workspace), (std::vector<std::string>{"m1", "m2"}));
    EXPECT_EQ(stored_ids(shared), std::vector<std::string>{"h1"});

    // No shared record is passed this time, and this empties the shared library instead of leaving
    // h1 in place.
    ASSERT_TRUE(replace_resource_records_by_library({make_record("m1")}));
    EXPECT_EQ(stored_ids(workspace), std::vector<std::string>{"m1"});
    EXPECT_TRUE(stored_ids(shared).empty());
}

// The workspace library is written first, and a failure there ends the call. Writing the shared
// library first would leave it changed although the caller was told that the operation failed.
TEST(SaveAndReplaceByLibrary, AFailingWorkspaceWriteLeavesTheSharedLibraryUntouched) {
    LibrarySandbox sandbox;
    const auto workspace = sandbox.make_workspace("blender");
    const auto shared = sandbox.make_shared();
    write_records(shared, {shared_record("kept")});
    // A file where the records folder should be: the workspace database cannot be opened.
    sandbox.config().write(workspace / "records", "not a folder");

    // Holds one record for each library, so the shared one would receive new-hdr if the call went
    // on after the workspace error.
    const std::vector<LocalResourceFile> records{make_record("m"), shared_record("new-hdr")};
    auto saved = save_resource_records_by_library(records);
    EXPECT_FALSE(saved);
    auto replaced = replace_resource_records_by_library(records);
    EXPECT_FALSE(replaced);
    // Checked after both calls: new-hdr was not added, kept was not deleted by the replacement,
    // and its time of 1 shows that it was not rewritten either.
    EXPECT_EQ(stored_ids(shared), std::vector<std::string>{"kept"});
    EXPECT_EQ(updated_at_by_id(shared).at("kept"), "1");

    // With a working workspace library, saving stores into both and deletes nothing.
    fs::remove(workspace / "records");
    ASSERT_TRUE(save_resource_records_by_library(records));
    EXPECT_EQ(stored_ids(workspace), std::vector<std::string>{"m"});
    // Here kept survives next to new-hdr, whereas a replacement with the same list would have
    // deleted it.
    EXPECT_EQ(stored_ids(shared), (std::vector<std::string>{"kept", "new-hdr"}));
}

// ---------------------------------------------------------------------------------------------
// One-record updates.

using Update = std::function<std::expected<LocalResourceFile, std::string>(const fs::path&)>;

// Each update has a rule about the kind of record it accepts. A refused update must leave the row
// as it was, and an accepted one must return the same values that it stored.
TEST(UpdateResourceRecord, VariantChecksAndChanges) {
    ScratchDir dir;
    const auto library = dir / "library";
    auto plugin = make_record("plugin", "插件", "plugin");
    auto untitled_plugin = make_record("untitled-plugin", "插件", "plugin");
    // A title of blanks counts as missing when a favourite is saved with a title, which the last
    // two cases rely on.
    untitled_plugin.title = "  ";
    auto material = make_record("material", "材质", "material");

    // The two "after" fields are checked against the stored row for refusals as well, where they
    // describe the unchanged record.
    struct Case {
        const char* name;
        Update update;
        std::string id;
        std::optional<std::string> refusal;  // none: the update succeeds
        bool favorite_after;
        std::string title_after;
    };
    // The cases share one database and run in order, so each starts from what the earlier ones
    // left. The plug-in is made a favourite before another case turns that off, and the empty
    // title is tried before "Given" fills the blank one; swapped, the blank title would already be
    // gone.
    const Case cases[] = {
        {"favorite of a non-plug-in", [](auto& l) { return save_plugin_favorite_record(l, "material", true, "T"); },
         "material", "插件收藏记录无效。", false, "Title material"},
        {"common of a plug-in", [](auto& l) { return set_resource_record_common(l, "plugin", true); }, "plugin",
         "插件资源请使用常用插件", false, "Title plugin"},
        {"plug-in favourite of a material", [](auto& l) { return set_plugin_record_favorite(l, "material", true); },
         "material", "只有插件资源可以加入常用插件", false, "Title material"},
        {"unknown id", [](auto& l) { return set_resource_record_common(l, "nobody", true); }, "nobody",
         "资源不存在或已被移动", false, ""},
        {"common of a material", [](auto& l) { return set_resource_record_common(l, "material", true); }, "material",
         std::nullopt, true, "Title material"},
        {"plug-in favourite", [](auto& l) { return set_plugin_record_favorite(l, "plugin", true); }, "plugin",
         std::nullopt, true, "Title plugin"},
        {"a titled plug-in keeps its title", [](auto& l) { return save_plugin_favorite_record(l, "plugin", false, "New"); },
         "plugin", std::nullopt, false, "Title plugin"},
        {"an empty given title fills nothing",
         [](auto& l) { return save_plugin_favorite_record(l, "untitled-plugin", true, ""); }, "untitled-plugin",
         std::nullopt, true, "  "},
        {"a blank title takes the given one",
         [](auto& l) { return save_plugin_favorite_record(l, "untitled-plugin", true, "Given"); }, "untitled-plugin",
         std::nullopt, true, "Given"},
    };
    write_records(library, {plugin, untitled_plugin, material});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The times of all rows are taken before and after, so a refusal that wrote any row would
        // show, not just one that changed the record in question.
        const auto before = updated_at_by_id(library);
        auto result = c.update(library);
        const auto after = updated_at_by_id(library);
        if (c.refusal) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *c.refusal);
            EXPECT_EQ(after, before);
        } else {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(result->favorite, c.favorite_after);
            EXPECT_EQ(result->title, c.title_after);
        }
        // The unknown id "nobody" has no row, so nothing is compared for it. This also shows why
        // its title_after is left empty.
        if (auto stored = stored_record(library, c.id)) {
            EXPECT_EQ(stored->favorite, c.favorite_after);
            EXPECT_EQ(stored->title, c.title_after);
        }
    }
}

// An update reads the record, changes it and writes it back. BEGIN IMMEDIATE takes SQLite's write
// lock up front; with a deferred transaction two updates could read the same old text before
// either of them wrote.
TEST(UpdateResourceRecord, TakesTheWriteLockBeforeReadingAndDropsCachesOnlyAfterCommit) {
    ScratchDir dir;
    const auto library = dir / "library";
    write_records(library, {make_record("m", "材质", "material"), make_record("p", "插件", "plugin")});
    fill_caches(library);

    // p is a plug-in, which this update refuses. The transaction has been opened by then because
    // the decision depends on the stored record, so the refusal ends in a ROLLBACK and the caches
    // stay.
    const auto refused = statements_of([&] { EXPECT_FALSE(set_resource_record_common(library, "p", true)); });
    EXPECT_EQ(count_equal(refused, "BEGIN IMMEDIATE"), 1);
    EXPECT_EQ(count_equal(refused, "ROLLBACK"), 1);
    EXPECT_EQ(count_equal(refused, "COMMIT"), 0);
    EXPECT_TRUE(record_cached(library));
    EXPECT_TRUE(counts_cached(library));

    const auto done = statements_of([&] { EXPECT_TRUE(set_resource_record_common(library, "m", true)); });
    ASSERT_FALSE(done.empty());
    // If the statement is missing, find gives the end position, and the comparison below fails
    // just as it does for a wrong order.
    const auto begin = std::find(done.begin(), done.end(), "BEGIN IMMEDIATE");
    const auto select = std::find_if(done.begin(), done.end(),
                                     [](const std::string& s) { return s.starts_with("SELECT data_json"); });
    EXPECT_LT(begin - done.begin(), select - done.begin());
    EXPECT_EQ(count_equal(done, "COMMIT"), 1);
    EXPECT_FALSE(record_cached(library));
    EXPECT_FALSE(counts_cached(library));
}

// Two threads change different fields of one record, which is stored as a single JSON text. An
// update that wrote back a stale copy would undo the other thread's last change, even though the
// two never touch the same field.
TEST(UpdateResourceRecord, ConcurrentUpdatesOfOneRecordAllLand) {
    ScratchDir dir;
    const auto library = dir / "library";
    write_records(library, {make_record("m", "材质", "material")});
    // The preview update compares this key with the record's current path and refuses on a
    // mismatch, so it has to be built in the same canonical form.
    const auto key = base::canonical_slash_path(make_record("m").file_path);
    constexpr int rounds = 25;
    // Holds each thread until the other has arrived, so that the two loops overlap instead of
    // running one after the other.
    std::latch start(2);
    // One list per thread, so neither needs a lock. They are read only after both joins.
    std::vector<std::string> failures[2];
    std::thread favorites([&] {
        start.arrive_and_wait();
        for (int i = 0; i < rounds; ++i)
            if (auto r = set_resource_record_common(library, "m", i % 2 == 0); !r) failures[0].push_back(r.error());
    });
    std::thread previews([&] {
        start.arrive_and_wait();
        for (int i = 0; i < rounds; ++i) {
            const GeneratedPreviewPaths paths{key, "/p/thumb-" + std::to_string(i) + ".jpg",
                                              "/p/preview-" + std::to_string(i) + ".jpg"};
            if (auto r = store_generated_preview_paths(library, "m", paths); !r) failures[1].push_back(r.error());
        }
    });
    favorites.join();
    previews.join();
    EXPECT_TRUE(failures[0].empty()) << failures[0].front();
    EXPECT_TRUE(failures[1].empty()) << failures[1].front();
    const auto stored = stored_record(library, "m").value();
    // With 25 rounds the last index is 24: 24 % 2 == 0 leaves the record a favourite, and the
    // paths must end in thumb-24.jpg and preview-24.jpg. Any smaller number would mean that a
    // later change was lost.
    EXPECT_EQ(stored.favorite, (rounds - 1) % 2 == 0);
    EXPECT_EQ(stored.preview_path, "/p/preview-" + std::to_string(rounds - 1) + ".jpg");
    EXPECT_EQ(stored.thumbnail_path, "/p/thumb-" + std::to_string(rounds - 1) + ".jpg");
}

// Making a preview takes time, so the caller passes the key of the path it started from. The store
// accepts the result only while the record still points at that path.
TEST(UpdateResourceRecord, PreviewPathsAreRefusedAfterTheFileMoved) {
    ScratchDir dir;
    const auto library = dir / "library";
    const auto file = dir.write("models/chair.zip", "zip");
    auto record = make_record("chair");
    record.file_path = file.string();
    record.preview_path = "/old/preview.jpg";
    record.render_preview_path = "/old/render.jpg";
    write_records(library, {record});
    const auto key = base::canonical_slash_path(file);

    // Generated previews go into preview_path and thumbnail_path, rendered ones into the two
    // render_ fields. The old values in the record are simply replaced.
    auto generated = store_generated_preview_paths(library, "chair", {key, "/new/thumb.jpg", "/new/preview.jpg"});
    ASSERT_TRUE(generated) << generated.error();
    EXPECT_EQ(generated->preview_path, "/new/preview.jpg");
    EXPECT_EQ(generated->thumbnail_path, "/new/thumb.jpg");
    auto rendered = store_rendered_preview_paths(library, "chair", {key, "/new/rthumb.jpg", "/new/render.jpg"});
    ASSERT_TRUE(rendered) << rendered.error();
    EXPECT_EQ(stored_record(library, "chair")->render_preview_path, "/new/render.jpg");
    EXPECT_EQ(stored_record(library, "chair")->render_thumbnail_path, "/new/rthumb.jpg");

    // The file got a new name while the preview was made: the key of its old path no longer
    // matches the record's.
    fs::rename(file, dir / "models/renamed.zip");
    // Changes the path in the record as well, since the check compares the key with the stored
    // path and not with what lies on disk.
    auto moved = stored_record(library, "chair").value();
    moved.file_path = (dir / "models/renamed.zip").string();
    write_records(library, {moved});
    // The whole record is kept for comparison, so a refusal that altered some other field would be
    // noticed too.
    const auto before = stored_record(library, "chair").value();
    auto refused_generated = store_generated_preview_paths(library, "chair", {key, "/x/t.jpg", "/x/p.jpg"});
    ASSERT_FALSE(refused_generated);
    EXPECT_EQ(refused_generated.error(), "生成预览期间资源位置发生变化，请重新渲染");
    auto refused_rendered = store_rendered_preview_paths(library, "chair", {key, "/x/t.jpg", "/x/r.jpg"});
    ASSERT_FALSE(refused_rendered);
    EXPECT_EQ(refused_rendered.error(), "渲染期间资源位置发生变化，请重新加入渲染队列");
    EXPECT_EQ(stored_record(library, "chair").value(), before);
}

// The same stored path, with blanks around it, is refused by the preview updates and accepted by
// the archive update. Trimming in one place only would change which results are taken.
TEST(UpdateResourceRecord, PreviewChecksUseTheUntrimmedPathAndTheArchiveCheckTheTrimmedOne) {
    ScratchDir dir;
    const auto library = dir / "library";
    const auto file = dir.write("models/chair.rar", "rar");
    auto record = make_record("chair");
    // One blank on each side of the real path. The key below is made from the path without them,
    // so it matches only where the stored path is trimmed before it is turned into a key.
    record.file_path = " " + file.string() + " ";
    write_records(library, {record});
    const auto key = base::canonical_slash_path(file);

    EXPECT_EQ(store_generated_preview_paths(library, "chair", {key, "/t.jpg", "/p.jpg"}).error(),
              "生成预览期间资源位置发生变化，请重新渲染");
    EXPECT_EQ(store_rendered_preview_paths(library, "chair", {key, "/t.jpg", "/r.jpg"}).error(),
              "渲染期间资源位置发生变化，请重新加入渲染队列");
    // The new archive is never written to disk here, so the update takes the path and the size
    // from its arguments.
    auto converted = commit_converted_model_archive(library, "chair", key, dir / "models/chair.zip", 7);
    ASSERT_TRUE(converted) << converted.error();
    EXPECT_EQ(converted->file_path, (dir / "models/chair.zip").string());
}

// The three records differ in import mode and blend path, because these decide which of the other
// paths move along with the archive.
TEST(UpdateResourceRecord, ConvertedModelArchive) {
    ScratchDir dir;
    const auto library = dir / "library";
    const auto old_file = dir.write("models/chair.rar", "rar");
    const auto new_file = dir / "models/chair.zip";
    const auto key = base::canonical_slash_path(old_file);

    // The linked record has its blend path on the old archive and its mode padded with blanks.
    // Both paths are expected to follow, which shows that the mode is trimmed before it is
    // compared.
    auto linked = make_record("linked");
    linked.file_path = old_file.string();
    linked.blend_path = old_file.string();
    linked.import_mode = " link ";
    linked.origin_path = "/outside/chair.rar";
    linked.import_status = "pending";
    linked.import_issue = "需要转换";
    // Copied from linked, so the origin path, the pending status and the issue are the same and
    // only the fields set here can explain a different result.
    auto copied = linked;
    copied.resource_id = "copied";
    copied.import_mode = "copy";
    copied.blend_path = "/elsewhere/chair.blend";
    auto blank_blend = copied;
    blank_blend.resource_id = "blank-blend";
    blank_blend.blend_path = "  ";
    write_records(library, {linked, copied, blank_blend});

    auto first = commit_converted_model_archive(library, "linked", key, new_file, 1234);
    ASSERT_TRUE(first) << first.error();
    auto stored = stored_record(library, "linked").value();
    EXPECT_EQ(stored.file_path, new_file.string());
    EXPECT_EQ(stored.file_size, 1234u);
    EXPECT_EQ(stored.blend_path, new_file.string());
    // The origin follows only for a link. For the copied record below it stays at
    // /outside/chair.rar, the place the copy was taken from.
    EXPECT_EQ(stored.origin_path, new_file.string());
    // A successful conversion also settles the import: the status goes from pending to ready, and
    // the issue that asked for the conversion is cleared.
    EXPECT_EQ(stored.import_status, "ready");
    EXPECT_EQ(stored.import_issue, "");

    ASSERT_TRUE(commit_converted_model_archive(library, "copied", key, new_file, 1234));
    stored = stored_record(library, "copied").value();
    EXPECT_EQ(stored.file_path, new_file.string());
    // The blend path moves only when it named the old archive. This one points elsewhere and is
    // left alone, as is the blank one further down, which is not filled in.
    EXPECT_EQ(stored.blend_path, "/elsewhere/chair.blend");
    EXPECT_EQ(stored.origin_path, "/outside/chair.rar");
    EXPECT_EQ(stored.import_status, "ready");

    ASSERT_TRUE(commit_converted_model_archive(library, "blank-blend", key, new_file, 1));
    EXPECT_EQ(stored_record(library, "blank-blend")->blend_path, "  ");

    // The record's file is no longer the converted one.
    const auto before = stored_record(library, "linked").value();
    // The record now points at chair.zip, so the key of chair.rar no longer fits. Running the same
    // conversion twice is thus refused and does not overwrite the first result.
    auto refused = commit_converted_model_archive(library, "linked", key, dir / "models/other.zip", 9);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "转换期间模型包位置发生变化，请重新执行。");
    EXPECT_EQ(stored_record(library, "linked").value(), before);
    EXPECT_EQ(commit_converted_model_archive(library, "missing", key, new_file, 1).error(), "资源不存在或已被移动");
}

TEST(UpdateResourceRecord, AStoredTextThatDoesNotReadIsReported) {
    ScratchDir dir;
    const auto library = dir / "library";
    write_records(library, {make_record("m", "材质", "material")});
    {
        auto db = open_or_fail(library);
        // Written straight into the row, since the store's own functions would not produce such
        // text.
        ASSERT_EQ(exec_sql(db.get(), "UPDATE resource_files SET data_json = '{broken' WHERE resource_id = 'm'"), "");
    }
    auto result = set_resource_record_common(library, "m", true);
    ASSERT_FALSE(result);
    // Only the prefix is compared, because the rest is the parser's own wording.
    EXPECT_TRUE(result.error().starts_with("资源记录格式无效：")) << result.error();
}

// ---------------------------------------------------------------------------------------------
// Favourite plug-in record.

TEST(FavoritePluginRecord, BuildsEveryField) {
    // The category and file type are chosen to show what is copied and what is replaced: the
    // category becomes the subcategory, and the padded " ZIP " is kept as it is.
    FavoritePluginSyncRef reference;
    reference.workspace = "blender";
    reference.resource_id = "local-plugin-1";
    reference.slug = "node-wrangler";
    reference.title = "Node Wrangler";
    reference.category = "建模";
    reference.file_type = " ZIP ";
    reference.added_at = 1700000000;

    // Compared as a whole record, so fields not set here must have their defaults. added_at fills
    // both times, and the category is the fixed plug-in one whatever the reference says.
    LocalResourceFile expected;
    expected.resource_id = "local-plugin-1";
    expected.slug = "node-wrangler";
    expected.title = "Node Wrangler";
    expected.category = "插件";
    expected.subcategory = "建模";
    expected.file_type = " ZIP ";
    expected.file_size = 0;
    expected.downloaded_at = 1700000000;
    expected.created_at = 1700000000;
    expected.asset_type = "plugin";
    expected.import_mode = "managed";
    expected.import_status = "ready";
    expected.favorite = true;
    expected.dcc_compatible = false;
    EXPECT_EQ(favorite_plugin_record(reference), expected);

    // A file type that is empty or only blanks falls back to the plug-in label, although a type
    // with text in it is not trimmed.
    for (const char* blank : {"", "  "}) {
        reference.file_type = blank;
        EXPECT_EQ(favorite_plugin_record(reference).file_type, "插件");
    }
}

// ---------------------------------------------------------------------------------------------
// Rebase after a workspace moved.

TEST(RebaseWorkspaceRecords, EveryStoredPathFollowsTheMove) {
    LibrarySandbox sandbox;
    const auto workspace = sandbox.make_workspace("blender");
    // The test creates neither root, so the rebase has to work on the text of the paths without
    // looking the files up.
    const fs::path old_root = "/old/lib";
    const fs::path new_root = "/new/place";

    std::vector<InstalledPlugin> plugins(2);
    plugins[0].install_directory = "/old/lib/plugins/a";
    // Lies outside the old root, so it keeps its folder; the blanks around it are still dropped
    // when the list is written back.
    plugins[1].install_directory = " /elsewhere/b ";
    ASSERT_TRUE(base::write_pretty_json_file(workspace / "records" / "installed.json", plugins));

    auto record = make_record("r");
    record.file_path = "/old/lib/models/r.zip";
    record.preview_path = "/old/lib/models/r.jpg";
    record.thumbnail_path = "/old/lib/t/r.jpg";
    record.render_preview_path = "/old/lib/rp/r.jpg";
    record.render_thumbnail_path = "/old/lib/rt/r.jpg";
    record.blend_path = "/old/lib/models/r.blend";
    record.metadata_path = "/old/lib/models/meta.json";
    record.asset_directory = "/old/lib/models";
    record.origin_path = "/old/lib/in/r.zip";
    record.material_x_path = "/old/lib/models/r.mtlx";
    // These two fields also begin with the old root but hold no file location that moves, so they
    // must come through unchanged.
    record.source_url = "/old/lib/source";
    record.datablock = "/old/lib/block";
    record.blender_asset = BlenderLibraryAsset{};
    record.blender_asset->preview = "/old/lib/models/asset.webp";
    // The entries are judged one by one: the first is below the old root and moves, the second is
    // not and stays.
    record.blender_asset->dependencies = {"/old/lib/tex/a.png", "/elsewhere/b.png"};
    // The same record goes into the legacy JSON index and the database, because the rebase has to
    // update both.
    test::LibrarySandbox::write_legacy_index(workspace, {record});
    write_records(workspace, {record});
    fill_caches(workspace);

    auto rebased = rebase_workspace_records_to_new_root(workspace, old_root, new_root);
    ASSERT_TRUE(rebased) << rebased.error();

    auto read_plugins = base::read_optional_json_file<std::vector<InstalledPlugin>>(workspace / "records" / "installed.json");
    ASSERT_TRUE(read_plugins && *read_plugins);
    EXPECT_EQ((**read_plugins)[0].install_directory, "/new/place/plugins/a");
    EXPECT_EQ((**read_plugins)[1].install_directory, "/elsewhere/b");

    // Shared by both stores, so a path field handled in one and forgotten in the other fails under
    // the matching trace.
    const auto check = [](const LocalResourceFile& r) {
        EXPECT_EQ(r.file_path, "/new/place/models/r.zip");
        EXPECT_EQ(r.preview_path, "/new/place/models/r.jpg");
        EXPECT_EQ(r.thumbnail_path, "/new/place/t/r.jpg");
        EXPECT_EQ(r.render_preview_path, "/new/place/rp/r.jpg");
        EXPECT_EQ(r.render_thumbnail_path, "/new/place/rt/r.jpg");
        EXPECT_EQ(r.blend_path, "/new/place/models/r.blend");
        EXPECT_EQ(r.metadata_path, "/new/place/models/meta.json");
        EXPECT_EQ(r.asset_directory, "/new/place/models");
        EXPECT_EQ(r.origin_path, "/new/place/in/r.zip");
        EXPECT_EQ(r.material_x_path, "/new/place/models/r.mtlx");
        EXPECT_EQ(r.source_url, "/old/lib/source");
        EXPECT_EQ(r.datablock, "/old/lib/block");
        ASSERT_TRUE(r.blender_asset);
        EXPECT_EQ(r.blender_asset->preview, "/new/place/models/asset.webp");
        EXPECT_EQ(r.blender_asset->dependencies, (std::vector<std::string>{"/new/place/tex/a.png", "/elsewhere/b.png"}));
    };
    {
        SCOPED_TRACE("legacy index");
        auto legacy = base::read_optional_json_file<LocalResourceFileStore>(workspace / "profiles" / "resource-files.json");
        ASSERT_TRUE(legacy && *legacy && (*legacy)->files.size() == 1);
        check((*legacy)->files[0]);
    }
    {
        SCOPED_TRACE("database");
        check(stored_record(workspace, "r").value());
    }
    // The new time shows that the row was written again. The caches must go as well, since a
    // cached record would still carry the old paths.
    EXPECT_NE(updated_at_by_id(workspace).at("r"), "1");
    EXPECT_FALSE(record_cached(workspace));
    EXPECT_FALSE(counts_cached(workspace));
}

// Plug-in list, legacy index and database are each optional, and a missing one is skipped. Opening
// the database without checking for it first would leave new files in the workspace.
TEST(RebaseWorkspaceRecords, AWorkspaceWithoutFilesOrDatabaseSucceedsAndCreatesNothing) {
    ScratchDir dir;
    fs::create_directories(dir / "ws");
    ASSERT_TRUE(rebase_workspace_records_to_new_root(dir / "ws", "/old", "/new"));
    EXPECT_TRUE(ScratchDir::names_in(dir / "ws").empty());

    // A list that does not read stops the rebase with the reader's message.
    dir.write("ws/records/installed.json", "{not json");
    auto failed = rebase_workspace_records_to_new_root(dir / "ws", "/old", "/new");
    ASSERT_FALSE(failed);
    // A list that is present but unreadable is not treated like a missing one; otherwise its
    // plug-ins would silently keep their old folders.
    EXPECT_TRUE(failed.error().starts_with("读取 ")) << failed.error();
}

}  // namespace
