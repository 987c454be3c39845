/*
 * Checks the migration that takes 灵感 records out of the workspace list into the shared list and
 * sorts shared files into 图片 and 视频. Each test stores records in both libraries, runs the
 * migration under the library lock, then reads the databases and the disk back. Two things keep a
 * finished migration from running again: a marker row in the workspace database, and an in-memory
 * set of workspaces already seen in this process. A failed run must leave both unset, so that the
 * next run can finish the work.
 */
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "library/library_db_support.hpp"
#include "library/store/inspiration_migration.hpp"
#include "library/store/library_database.hpp"
#include "library/store/library_states.hpp"
#include "library/store/record_store.hpp"
#include "library/store/resource_rename.hpp"
#include "library/store/resource_rows.hpp"
#include "support/held_library_lock.hpp"
#include "support/library_sandbox.hpp"

namespace fs = std::filesystem;
using namespace vantorel;
using namespace vantorel::library;

namespace {

using vantorel::test::library_lock;

// The blender workspace W and the shared library S of a private library root, with the shared
// inspiration folder I.
struct MigrationFixture {
    // Members are initialised in declaration order: the sandbox has to exist before the two
    // folders are made in it, and the inspiration path is built from shared. Reordering them would
    // use members that are not constructed yet.
    test::LibrarySandbox sandbox{"blender"};
    fs::path workspace = sandbox.make_workspace("blender");
    fs::path shared = sandbox.make_shared();
    fs::path inspiration = shared / "Library" / "灵感";

    MigrationFixture() { fs::create_directories(inspiration); }
    // The replaced move call lives outside the fixture. Resetting it here also covers a test that
    // stops early at an ASSERT, which would otherwise leave its stub active for the next test.
    ~MigrationFixture() { set_move_call_for_test({}); }

    static fs::path touch(const fs::path& file) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary | std::ios::trunc) << "x";
        return file;
    }

    // The renderer is empty by default, so a test can see the migration fill it in.
    static LocalResourceFile inspiration_record(std::string id, const fs::path& file, std::string renderer = "") {
        LocalResourceFile record = test::make_record(std::move(id), "灵感", "image");
        record.file_path = file.string();
        record.renderer = std::move(renderer);
        record.import_mode = "managed";
        return record;
    }

    // ASSERT_TRUE returns from this helper only: a failed store is reported, but the calling test
    // carries on.
    void store(const fs::path& library, const std::vector<LocalResourceFile>& records) const {
        auto stored = replace_library_resource_records(library, records);
        ASSERT_TRUE(stored.has_value()) << stored.error();
    }

    // Uses EXPECT because ASSERT needs a function returning void. After a failed load the test is
    // marked as failed and the map is empty.
    std::map<std::string, LocalResourceFile> records_of(const fs::path& library) const {
        auto loaded = load_library_records(library);
        EXPECT_TRUE(loaded.has_value());
        std::map<std::string, LocalResourceFile> by_id;
        if (loaded)
            for (auto& record : *loaded) by_id[record.resource_id] = record;
        return by_id;
    }

    // Reads the row over a raw connection. An absent row gives nullopt, which keeps it apart from
    // a marker with an empty value.
    std::optional<std::string> marker() const {
        auto db = test::open_raw(resource_database_path(workspace));
        const auto values =
            test::query_column(db.get(), "SELECT value FROM library_meta WHERE key = 'inspiration_shared_v2'");
        if (values.empty()) return std::nullopt;
        return values.front();
    }

    // If the lock cannot be had, as with a poisoned set, the workspace counts as not seen.
    bool seen() const {
        auto set = library::inspiration_migration_checked_paths().lock();
        return set && (*set)->contains(workspace.string());
    }
    // Takes the workspace out of the set and leaves the marker on disk, which is the state a new
    // process starts from.
    void forget_seen() const {
        auto set = library::inspiration_migration_checked_paths().lock();
        if (set) (*set)->erase(workspace.string());
    }
};

TEST(InspirationMigration, SortsSharedFilesAndMovesWorkspaceRecordsOut) {
    MigrationFixture f;
    const fs::path& I = f.inspiration;
    // The files cover different starting places: directly in the inspiration folder, in an
    // ordinary sub-folder, below an existing section folder, and in another folder of the shared
    // library.
    const fs::path x = f.touch(I / "x.jpg");
    const fs::path y = f.touch(I / "风景" / "y.png");
    const fs::path z = f.touch(I / "视频" / "旅行" / "z.jpg");
    const fs::path r = f.touch(f.shared / "旧资料" / "参考" / "r.jpg");
    const fs::path clip = f.touch(I / "clip.mp4");
    const fs::path linked = f.touch(f.sandbox.config().root() / "outside" / "linked.mp4");
    // Never created on disk: the record has nothing to move, keeps its path and still gets a
    // renderer.
    const fs::path gone = I / "gone.jpg";
    const fs::path hdr = f.touch(f.shared / "Library" / "HDR" / "sky.hdr");

    auto linked_record = f.inspiration_record("linked", linked);
    // The padding checks that the mode is trimmed before it is compared. The linked file has to
    // stay where it is.
    linked_record.import_mode = " link ";
    auto hdr_record = test::make_record("sky", "HDR", "hdr");
    hdr_record.file_path = hdr.string();
    f.store(f.shared, {
                          f.inspiration_record("x", x),
                          f.inspiration_record("y", y, "image"),
                          f.inspiration_record("z", z),
                          f.inspiration_record("r", r),
                          f.inspiration_record("clip", clip),
                          linked_record,
                          f.inspiration_record("gone", gone),
                          hdr_record,
                      });
    // The workspace holds one inspiration record the shared list has too, one it lacks, and a
    // model that stays.
    const fs::path own = f.touch(f.workspace / "灵感旧" / "own.jpg");
    // Same id as a shared record but another path and title, so the test can tell which copy
    // survives.
    auto duplicate = f.inspiration_record("x", f.workspace / "stale.jpg");
    duplicate.title = "workspace copy";
    auto own_record = f.inspiration_record("own", own);
    own_record.tags = {"sketch"};
    own_record.favorite = true;
    const auto model = test::make_record("chair");
    f.store(f.workspace, {duplicate, own_record, model});

    auto migrated = migrate_inspiration_to_shared(library_lock());
    ASSERT_TRUE(migrated.has_value()) << migrated.error();

    const auto shared = f.records_of(f.shared);
    struct Expect {
        std::string id;
        fs::path file;
        std::string renderer;
    };
    const std::vector<Expect> expected = {
        {"x", I / "图片" / "x.jpg", "图片"},
        {"y", I / "图片" / "风景" / "y.png", "图片"},
        {"z", z, "图片"},
        {"r", I / "图片" / "参考" / "r.jpg", "图片"},
        {"clip", I / "视频" / "clip.mp4", "视频"},
        {"linked", linked, "视频"},
        {"gone", gone, "图片"},
        {"own", own, "图片"},
    };
    // Moved files keep their innermost folder below the new section: 风景/y.png becomes 图片/风景/y.png
    // and 旧资料/参考/r.jpg becomes 图片/参考/r.jpg. z already lies below a section folder, so it stays
    // under 视频 although its renderer becomes 图片. The paths of linked, gone and own do not change
    // either.
    for (const auto& e : expected) {
        SCOPED_TRACE(e.id);
        ASSERT_TRUE(shared.contains(e.id));
        EXPECT_EQ(shared.at(e.id).file_path, e.file.string());
        EXPECT_EQ(shared.at(e.id).renderer, e.renderer);
        // This record has no file by design, so only its fields are checked.
        if (e.id != "gone") {
            EXPECT_TRUE(fs::is_regular_file(e.file));
        }
    }
    // The old places must be empty, which shows that the files were moved and not copied.
    for (const auto& moved_away : {x, y, r, clip}) EXPECT_FALSE(fs::exists(moved_away)) << moved_away;
    // The shared record's own title; "workspace copy" would mean that the duplicate had replaced
    // it.
    EXPECT_EQ(shared.at("x").title, "Title x");
    EXPECT_EQ(shared.at("own").tags, std::vector<std::string>{"sketch"});
    EXPECT_TRUE(shared.at("own").favorite);
    EXPECT_EQ(shared.at("sky").file_path, hdr.string());
    EXPECT_EQ(shared.at("sky").renderer, hdr_record.renderer);
    // Eight inspiration records and the HDR one make nine, so any further id would show up here.
    EXPECT_EQ(shared.size(), expected.size() + 1);

    const auto workspace = f.records_of(f.workspace);
    // Both inspiration records have left this list: x was dropped as a duplicate and own was taken
    // over by the shared list, while its file stays in the workspace folder.
    EXPECT_EQ(workspace.size(), 1u);
    EXPECT_TRUE(workspace.contains("chair"));
    EXPECT_TRUE(fs::is_regular_file(own));

    const auto marker = f.marker();
    ASSERT_TRUE(marker.has_value());
    EXPECT_FALSE(marker->empty());
    // all_of is true for an empty range, which is why the marker is first checked to be non-empty.
    EXPECT_TRUE(std::all_of(marker->begin(), marker->end(), [](char c) { return c >= '0' && c <= '9'; }));
    EXPECT_TRUE(f.seen());
}

TEST(InspirationMigration, WithoutInspirationRecordsBothListsStayAndTheMarkerIsWritten) {
    MigrationFixture f;
    f.store(f.shared, {test::make_record("sky", "HDR", "hdr")});
    f.store(f.workspace, {test::make_record("chair"), test::make_record("table")});
    // Whole records are compared with these snapshots, so a change to any compared field fails the
    // test, not just a lost row.
    const auto shared_before = f.records_of(f.shared);
    const auto workspace_before = f.records_of(f.workspace);

    ASSERT_TRUE(migrate_inspiration_to_shared(library_lock()).has_value());
    EXPECT_EQ(f.records_of(f.shared), shared_before);
    EXPECT_EQ(f.records_of(f.workspace), workspace_before);
    // Makes sure that the comparison above was not between two empty maps.
    EXPECT_EQ(workspace_before.size(), 2u);
    EXPECT_TRUE(f.marker().has_value());
}

TEST(InspirationMigration, ASeenWorkspaceIsNotOpenedAgain) {
    MigrationFixture f;
    f.store(f.shared, {});
    f.store(f.workspace, {});
    // Even with empty lists this is a full run. It marks the workspace as seen, which the second
    // call relies on.
    ASSERT_TRUE(migrate_inspiration_to_shared(library_lock()).has_value());

    // A new inspiration record that a run would sort: a second run in this process leaves it.
    const fs::path later = f.touch(f.inspiration / "later.jpg");
    f.store(f.shared, {f.inspiration_record("later", later)});
    int opens = 0;
    // Installed after the stores above, so that the count covers the second migration and not the
    // connections used for the setup.
    ScopedDatabaseOpenObserver observer([&opens](sqlite3*) { ++opens; });
    ASSERT_TRUE(migrate_inspiration_to_shared(library_lock()).has_value());
    // Not a single open: the answer came from the set in memory, before the marker in the database
    // was looked at.
    EXPECT_EQ(opens, 0);
    EXPECT_TRUE(fs::exists(later));
}

TEST(InspirationMigration, ANewProcessFindingTheMarkerOnlyMarksTheWorkspaceSeen) {
    MigrationFixture f;
    f.store(f.shared, {});
    f.store(f.workspace, {f.inspiration_record("w", f.workspace / "w.jpg")});
    {
        // Writes the marker by hand instead of running the migration. The value is no number on
        // purpose: the row's presence has to be enough. The inner scope ends the use of this
        // connection before the test goes on.
        auto db = test::open_raw(resource_database_path(f.workspace));
        ASSERT_EQ(test::exec_sql(db.get(), "INSERT INTO library_meta (key, value) VALUES "
                                           "('inspiration_shared_v2', 'not a time')"),
                  "");
    }
    const fs::path later = f.touch(f.inspiration / "later.jpg");
    f.store(f.shared, {f.inspiration_record("later", later)});
    // Makes sure the set cannot answer first, so the run has to go to the database for the marker.
    f.forget_seen();

    test::StatementRecorder recorder;
    ScopedDatabaseOpenObserver observer([&recorder](sqlite3* db) { recorder.attach(db); });
    ASSERT_TRUE(migrate_inspiration_to_shared(library_lock()).has_value());
    const auto statements = recorder.take();
    // One entry means that a single connection ran statements; its list is examined below.
    ASSERT_EQ(statements.size(), 1u);
    const auto& ran = statements.begin()->second;
    // Compares the exact text of the statement, so a change to that query in the library has to be
    // repeated here.
    EXPECT_EQ(std::count(ran.begin(), ran.end(), "SELECT value FROM library_meta WHERE key = 'inspiration_shared_v2'"),
              1);
    // The run may neither insert anything nor even read the resource rows, so any statement that
    // names the table fails the check.
    EXPECT_TRUE(std::none_of(ran.begin(), ran.end(), [](const std::string& sql) {
        return sql.find("INSERT") != std::string::npos || sql.find("resource_files") != std::string::npos;
    }));
    EXPECT_TRUE(f.seen());
    EXPECT_TRUE(fs::exists(later));
    EXPECT_EQ(f.records_of(f.workspace).size(), 1u);
    // The text inserted by hand is still there, so an existing marker is not written anew.
    EXPECT_EQ(f.marker(), "not a time");
}

TEST(InspirationMigration, AnUnreadableListStopsBeforeAnythingIsWritten) {
    // Each list is made unreadable in turn, with a fresh fixture, because a failure in either one
    // has to stop the run before the other is changed.
    for (const bool shared_unreadable : {true, false}) {
        SCOPED_TRACE(shared_unreadable ? "shared" : "workspace");
        MigrationFixture f;
        const fs::path x = f.touch(f.inspiration / "x.jpg");
        f.store(f.shared, {f.inspiration_record("x", x)});
        f.store(f.workspace, {f.inspiration_record("w", f.workspace / "w.jpg"), test::make_record("chair")});
        const fs::path unreadable_dir = shared_unreadable ? f.shared : f.workspace;
        // Canonical on both sides of the comparison below, so that a link or another spelling in
        // the path does not hide the match.
        const fs::path unreadable = fs::weakly_canonical(resource_database_path(unreadable_dir));

        // Connections to that database may not read the resource rows (as when the database is
        // locked or damaged); its marker table stays readable.
        auto deny = [](void*, int action, const char* table, const char*, const char*, const char*) {
            // SQLite passes null for names that an action does not have, so the pointer is tested
            // before a string is built from it.
            return action == SQLITE_READ && table && std::string(table) == "resource_files" ? SQLITE_DENY : SQLITE_OK;
        };
        ScopedDatabaseOpenObserver observer([&](sqlite3* db) {
            const char* file = sqlite3_db_filename(db, "main");
            // The callback captures nothing, so it converts to the plain function pointer that
            // SQLite takes.
            if (file && fs::weakly_canonical(file) == unreadable) sqlite3_set_authorizer(db, deny, nullptr);
        });
        // Proves that the denial works, and supplies the error text that the migration has to pass
        // on unchanged.
        const auto expected = load_library_records(unreadable_dir);
        ASSERT_FALSE(expected.has_value());

        const auto migrated = migrate_inspiration_to_shared(library_lock());
        ASSERT_FALSE(migrated.has_value());
        EXPECT_EQ(migrated.error(), expected.error());
        EXPECT_TRUE(fs::exists(x));
        EXPECT_FALSE(f.marker().has_value());
        EXPECT_FALSE(f.seen());
        for (const auto& [library, rows] : {std::pair{f.shared, "1"}, std::pair{f.workspace, "2"}}) {
            // Raw connections are not touched by the observer, so the rows can be read here
            // although it is still active.
            auto db = test::open_raw(resource_database_path(library));
            EXPECT_EQ(test::query_value(db.get(), "SELECT count(*) FROM resource_files"), rows);
            // The shared record must still have its old path. The workspace never held an x, and
            // no row reads as an empty string.
            EXPECT_EQ(test::query_value(db.get(), "SELECT file_path FROM resource_files WHERE resource_id = 'x'"),
                      library == f.shared ? x.string() : "");
        }
    }
}

TEST(InspirationMigration, AFailedMoveLeavesNoMarkerAndTheNextRunFinishes) {
    MigrationFixture f;
    const fs::path a = f.touch(f.inspiration / "a.jpg");
    const fs::path x = f.touch(f.inspiration / "x.jpg");
    f.store(f.shared, {f.inspiration_record("a", a), f.inspiration_record("x", x)});
    f.store(f.workspace, {f.inspiration_record("w", f.workspace / "w.jpg")});

    // Only x's move fails; a, sorted before it, has already moved.
    set_move_call_for_test([](const fs::path& from, const fs::path& to) -> std::expected<void, std::string> {
        // Picks out one file by name; other moves are real renames, so a.jpg does end up in its
        // new place before the run fails.
        if (from.filename() == "x.jpg") return std::unexpected(std::string("设备已断开"));
        fs::rename(from, to);
        return {};
    });
    const auto failed = migrate_inspiration_to_shared(library_lock());
    ASSERT_FALSE(failed.has_value());
    // The message joins the old path with the reason given by the move call.
    EXPECT_EQ(failed.error(), "移动 " + x.string() + " 失败：设备已断开");
    EXPECT_FALSE(f.marker().has_value());
    EXPECT_FALSE(f.seen());
    // The run failed before the workspace list was changed, so w is still there for the next
    // attempt.
    EXPECT_TRUE(f.records_of(f.workspace).contains("w"));
    // The moved file's record follows it, so no later refresh takes it for a lost file.
    const fs::path moved_a = f.inspiration / "图片" / "a.jpg";
    EXPECT_TRUE(fs::exists(moved_a));
    // Indexing the returned map gives an empty record for a missing id, so a lost record fails the
    // comparison as well.
    EXPECT_EQ(f.records_of(f.shared)["a"].file_path, moved_a.string());
    EXPECT_EQ(f.records_of(f.shared)["x"].file_path, x.string());

    // Restores the real move. The next run starts from a half-finished state, with a.jpg already
    // in 图片 and x.jpg still outside it.
    set_move_call_for_test({});
    ASSERT_TRUE(migrate_inspiration_to_shared(library_lock()).has_value());
    EXPECT_TRUE(fs::exists(f.inspiration / "图片" / "x.jpg"));
    EXPECT_TRUE(f.marker().has_value());
    // Only the finished run takes w out of the workspace list.
    EXPECT_TRUE(f.records_of(f.workspace).empty());
}

TEST(InspirationMigration, APoisonedSeenSetCountsAsEmpty) {
    // Runs in a child process, since the poisoned set would otherwise affect later tests. The
    // first run must succeed and write the marker; marking the workspace as seen then has no
    // effect, so the second run opens the database once to find that marker. Exit code 1 means the
    // first run failed, 2 the second, and 3 a wrong number of opens.
    EXPECT_EXIT(
        {
            MigrationFixture f;
            f.store(f.shared, {});
            f.store(f.workspace, {});
            library::inspiration_migration_checked_paths().poison_for_test();
            if (!migrate_inspiration_to_shared(library_lock())) _exit(1);
            mark_inspiration_migration_seen(f.workspace);
            int opens = 0;
            ScopedDatabaseOpenObserver observer([&opens](sqlite3*) { ++opens; });
            if (!migrate_inspiration_to_shared(library_lock())) _exit(2);
            _exit(opens == 1 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
