#include "library/store/linked_change_watch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/path_forms.hpp"
#include "library/library_db_support.hpp"
#include "library/store/library_access.hpp"
#include "library/store/library_caches.hpp"
#include "library/store/library_database.hpp"
#include "library/store/library_lock.hpp"
#include "library/store/record_store.hpp"
#include "library/store/resource_delete.hpp"
#include "library/store/resource_rows.hpp"
#include "platform/folder_change_notifier.hpp"
#include "records/json_codec.hpp"
#include "support/library_records_fixture.hpp"
#include "support/library_sandbox.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;
using namespace vantorel::library;
using vantorel::test::exec_sql;
using vantorel::test::query_rows;

// Rows are written with update time 1, so that any later write shows.
using vantorel::test::write_records;

using Target = std::pair<std::string, bool>;

void touch_file(const fs::path& file, const std::string& text = "x") {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

void append(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::app) << text;
}

LocalResourceFile record_of(const std::string& id, const fs::path& file, const std::string& import_mode) {
    LocalResourceFile record;
    record.resource_id = id;
    record.slug = id;
    record.title = id;
    record.category = "资源";
    record.file_type = "TXT";
    record.file_path = file.string();
    record.import_mode = import_mode;
    record.import_status = "ready";
    if (import_mode == "link") record.origin_path = file.string();
    return record;
}

LocalResourceFile linked_file(const std::string& id, const fs::path& file) { return record_of(id, file, "link"); }

LocalResourceFile linked_folder(const std::string& id, const fs::path& folder) {
    auto record = record_of(id, folder, "link");
    record.file_type = "文件夹";
    return record;
}

void stamp_rows(const fs::path& library) {
    auto db = test::open_raw(resource_database_path(library));
    ASSERT_EQ(exec_sql(db.get(), "UPDATE resource_files SET updated_at = 1"), "");
}

// The ids of the rows written since they were last stamped.
std::set<std::string> written_ids(const fs::path& library) {
    auto db = test::open_raw(resource_database_path(library));
    std::set<std::string> ids;
    for (const auto& row : query_rows(db.get(), "SELECT resource_id FROM resource_files WHERE updated_at <> 1"))
        ids.insert(row[0]);
    return ids;
}

std::map<std::string, LocalResourceFile> stored_records(const fs::path& library) {
    std::map<std::string, LocalResourceFile> by_id;
    auto records = load_library_records(library);
    EXPECT_TRUE(records) << records.error();
    if (records)
        for (auto& record : *records) by_id[record.resource_id] = std::move(record);
    return by_id;
}

// The stored import status of a record, "<absent>" when the library does not hold it.
std::string status_of(const fs::path& library, const std::string& id) {
    const auto records = stored_records(library);
    const auto found = records.find(id);
    return found == records.end() ? "<absent>" : found->second.import_status;
}

// The watch targets the registry holds for a library; none when it has no entry.
std::optional<std::set<Target>> registered_targets(const fs::path& library) {
    auto registry = library_folder_change_watchers().lock();
    EXPECT_TRUE(registry.has_value());
    const auto found = (*registry)->find(library.string());
    if (found == (*registry)->end()) return std::nullopt;
    std::set<Target> targets;
    for (const auto& [key, watcher] : found->second) targets.insert(key);
    return targets;
}

class LinkedChangeWatch : public ::testing::Test {
protected:
    test::LibrarySandbox sandbox_{"blender"};
    const fs::path workspace_ = sandbox_.make_workspace("blender");
    const fs::path shared_ = sandbox_.make_shared();
    const fs::path outside_ = sandbox_.config().root() / "outside";

    std::expected<std::optional<LocalResourceSnapshot>, std::string> run() {
        return refresh_changed_linked_records(workspace_, shared_);
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Watch targets and watchers.

TEST_F(LinkedChangeWatch, WatchersFollowTheLinkedRecords) {
    const auto kit = outside_ / "kit";
    const auto by_directory = outside_ / "by-directory";
    touch_file(kit / "sub" / "a.png");
    touch_file(by_directory / "b.png");
    fs::create_directories(by_directory / "sub");
    touch_file(outside_ / "files" / "c.png");
    touch_file(outside_ / "managed" / "d.png");

    auto folder_by_type = linked_folder("kit", kit);
    auto folder_by_directory = record_of("by-directory", by_directory, " link ");
    folder_by_directory.asset_directory = (by_directory / "sub" / "..").string();  // same place
    auto file = linked_file("c", outside_ / "files" / "c.png");
    auto managed = record_of("d", outside_ / "managed" / "d.png", "managed");
    auto managed_folder = record_of("e", outside_ / "managed", "managed");
    managed_folder.file_type = "文件夹";
    const std::vector<LocalResourceFile> records{folder_by_type, folder_by_directory, file, managed, managed_folder};

    EXPECT_TRUE(linked_sources_changed(workspace_, records));  // every watcher is new
    const std::set<Target> expected{
        {kit.string(), true},
        {by_directory.string(), true},
        {outside_.string(), false},
        {(outside_ / "files").string(), false},
    };
    EXPECT_EQ(registered_targets(workspace_), expected);
    EXPECT_FALSE(linked_sources_changed(workspace_, records));

    // A library without linked records has an empty set of watchers and never reports a change.
    EXPECT_FALSE(linked_sources_changed(shared_, {managed, managed_folder}));
    EXPECT_EQ(registered_targets(shared_), std::set<Target>{});

    // Targets that no record names any more are dropped; the others keep their state.
    EXPECT_FALSE(linked_sources_changed(workspace_, {file}));
    const std::set<Target> remaining{{(outside_ / "files").string(), false}};
    EXPECT_EQ(registered_targets(workspace_), remaining);

    // Forgetting makes the next poll a change again.
    forget_linked_source_watchers(workspace_);
    EXPECT_EQ(registered_targets(workspace_), std::nullopt);
    EXPECT_TRUE(linked_sources_changed(workspace_, {file}));
}

// A file resource is seen only through its parent (flat); a folder resource through itself,
// recursively. A change seen by one watcher does not keep the others from being re-armed.
TEST_F(LinkedChangeWatch, ChangesInPlaceFireTheirWatchers) {
    const auto file = outside_ / "files" / "c.png";
    const auto kit = outside_ / "kit";
    touch_file(file, "0123456789");
    touch_file(kit / "deep" / "deeper" / "a.png");
    touch_file(outside_ / "files" / "sub" / "unrelated.png");
    const std::vector<LocalResourceFile> records{linked_file("c", file), linked_folder("kit", kit)};
    ASSERT_TRUE(linked_sources_changed(workspace_, records));
    {
        auto registry = library_folder_change_watchers().lock();
        ASSERT_TRUE(registry);
        for (const auto& [key, watcher] : (*registry)->at(workspace_.string()))
            EXPECT_TRUE(watcher.handle().has_value()) << key.first;
    }
    ASSERT_FALSE(linked_sources_changed(workspace_, records));

    // Written in place: same name, same size.
    const int fd = ::open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "X", 1, 3), 1);
    ::close(fd);
    EXPECT_TRUE(linked_sources_changed(workspace_, records));
    EXPECT_FALSE(linked_sources_changed(workspace_, records));

    // Deep inside the folder resource, and in both watched trees at once.
    append(kit / "deep" / "deeper" / "a.png", "more");
    append(file, "more");
    EXPECT_TRUE(linked_sources_changed(workspace_, records));
    EXPECT_FALSE(linked_sources_changed(workspace_, records));

    // Below the parent of a file resource nothing is watched.
    append(outside_ / "files" / "sub" / "unrelated.png", "more");
    EXPECT_FALSE(linked_sources_changed(workspace_, records));
}

// Without change notifications the folder fingerprint decides.
TEST_F(LinkedChangeWatch, FingerprintsSeeChangesBelowButNotBehindLinks) {
    const auto root = outside_ / "root";
    touch_file(root / "top.txt", "top");
    touch_file(root / "a" / "b" / "deep.txt", "deep");
    touch_file(sandbox_.config().root() / "elsewhere" / "target.txt", "t");
    fs::create_directory_symlink(sandbox_.config().root() / "elsewhere", root / "a" / "link");

    platform::ScopedFolderNotificationsOff off;
    auto tree = open_folder_watcher(root, true);
    auto flat = open_folder_watcher(root, false);
    ASSERT_FALSE(tree.handle().has_value());
    ASSERT_FALSE(flat.handle().has_value());
    EXPECT_EQ(tree.fingerprint(), folder_fingerprint(root, true));
    EXPECT_NE(tree.fingerprint(), flat.fingerprint());

    struct Case {
        const char* name;
        std::function<void()> change;
        bool tree_sees;
        bool flat_sees;
    };
    const auto deep = root / "a" / "b" / "deep.txt";
    const std::vector<Case> cases{
        {"nothing", [] {}, false, false},
        {"add at the top", [&] { touch_file(root / "new.txt"); }, true, true},
        {"grow at the top", [&] { append(root / "top.txt", "+"); }, true, true},
        {"grow below", [&] { append(deep, "+"); }, true, false},
        {"touch below",
         [&] { fs::last_write_time(deep, fs::last_write_time(deep) - std::chrono::hours(3)); }, true, false},
        {"add below", [&] { touch_file(root / "a" / "b" / "added.txt"); }, true, false},
        {"remove below", [&] { fs::remove(root / "a" / "b" / "added.txt"); }, true, false},
        {"behind a link",
         [&] {
             append(sandbox_.config().root() / "elsewhere" / "target.txt", "+");
             touch_file(sandbox_.config().root() / "elsewhere" / "more.txt");
         },
         false, false},
        {"remove at the top", [&] { fs::remove(root / "new.txt"); }, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        EXPECT_EQ(poll_folder_watcher(tree), c.tree_sees);
        EXPECT_EQ(poll_folder_watcher(flat), c.flat_sees);
        EXPECT_FALSE(poll_folder_watcher(tree));
        EXPECT_FALSE(poll_folder_watcher(flat));
    }

    // A folder that cannot be listed contributes nothing; it counts as changed once it appears.
    auto missing = open_folder_watcher(outside_ / "later", true);
    EXPECT_FALSE(poll_folder_watcher(missing));
    touch_file(outside_ / "later" / "x.txt");
    EXPECT_TRUE(poll_folder_watcher(missing));
}

// A watcher whose folder went away is opened again and reports the change.
TEST_F(LinkedChangeWatch, AWatcherWhoseFolderWentAwayIsOpenedAgain) {
    const auto folder = outside_ / "moving";
    touch_file(folder / "a.txt");
    auto watcher = open_folder_watcher(folder, true);
    ASSERT_TRUE(watcher.handle().has_value());
    fs::rename(folder, outside_ / "moved");
    EXPECT_TRUE(poll_folder_watcher(watcher));
    EXPECT_FALSE(watcher.handle().has_value());  // the folder is gone: fingerprint from now on
    EXPECT_EQ(watcher.folder(), folder.string());
    EXPECT_FALSE(poll_folder_watcher(watcher));
    fs::rename(outside_ / "moved", folder);
    EXPECT_TRUE(poll_folder_watcher(watcher));
}

// ---------------------------------------------------------------------------------------------
// The refresh of changed linked records.

TEST_F(LinkedChangeWatch, RefreshesNewlyWatchedLibrariesButWritesOnlyWhatChanged) {
    touch_file(workspace_ / "resources" / "own.txt");
    touch_file(outside_ / "present.txt");
    write_records(workspace_, {record_of("own", workspace_ / "resources" / "own.txt", "managed")});
    write_records(shared_, {linked_file("present", outside_ / "present.txt"),
                            linked_file("gone", outside_ / "unplugged" / "gone.txt")});

    // First call: both libraries are examined; the shared one changed (its linked source is gone).
    auto first = run();
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->has_value());
    EXPECT_EQ(written_ids(workspace_), std::set<std::string>{});
    EXPECT_EQ(registered_targets(workspace_), std::set<Target>{});  // no linked records, no watchers
    EXPECT_EQ(status_of(shared_, "gone"), "missing");

    // Nothing changed in the watched folders: nothing is refreshed or written.
    stamp_rows(shared_);
    auto second = run();
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(second->has_value());
    EXPECT_EQ(written_ids(shared_), std::set<std::string>{});

    // A stale stored status stays unseen while no watcher fires...
    auto records = load_library_records(shared_).value();
    for (auto& record : records)
        if (record.resource_id == "gone") record.import_status = "ready";
    ASSERT_TRUE(replace_library_resource_records(shared_, records));
    auto quiet = run();
    ASSERT_TRUE(quiet) << quiet.error();
    EXPECT_FALSE(quiet->has_value());
    EXPECT_EQ(status_of(shared_, "gone"), "ready");

    // ...and is refreshed once the library's watchers are new again (as after a start).
    forget_linked_source_watchers(shared_);
    auto renewed = run();
    ASSERT_TRUE(renewed) << renewed.error();
    EXPECT_TRUE(renewed->has_value());
    EXPECT_EQ(status_of(shared_, "gone"), "missing");

    // New watchers with nothing to change: examined, not written, no listing.
    forget_linked_source_watchers(shared_);
    forget_linked_source_watchers(workspace_);
    stamp_rows(shared_);
    auto settled = run();
    ASSERT_TRUE(settled) << settled.error();
    EXPECT_FALSE(settled->has_value());
    EXPECT_EQ(written_ids(shared_), std::set<std::string>{});
    EXPECT_EQ(written_ids(workspace_), std::set<std::string>{});
}

// A linked file that grows is refreshed and written at the next call.
TEST_F(LinkedChangeWatch, AChangedLinkedFileIsRefreshedAtTheNextCall) {
    const auto file = outside_ / "files" / "c.txt";
    touch_file(file, "0123456789");
    write_records(workspace_, {linked_file("c", file)});
    ASSERT_TRUE(run());
    stamp_rows(workspace_);
    auto quiet = run();
    ASSERT_TRUE(quiet) << quiet.error();
    ASSERT_FALSE(quiet->has_value());

    append(file, "0123456789");
    auto changed = run();
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_TRUE(changed->has_value());
    EXPECT_EQ(written_ids(workspace_), std::set<std::string>{"c"});
    EXPECT_EQ(stored_records(workspace_).at("c").file_size, 20u);
}

// A failed write forgets the library's watchers and leaves the shared library unexamined; the
// next call examines the library again.
TEST_F(LinkedChangeWatch, AFailedWriteForgetsTheWatchers) {
    touch_file(outside_ / "here.txt");
    write_records(workspace_, {linked_file("w", outside_ / "away" / "w.txt"), linked_file("h", outside_ / "here.txt")});
    write_records(shared_, {linked_file("s", outside_ / "away" / "s.txt")});
    const auto refuse = [&](bool on) {
        auto db = test::open_raw(resource_database_path(workspace_));
        if (on) {
            ASSERT_EQ(exec_sql(db.get(), "CREATE TRIGGER refuse_insert BEFORE INSERT ON resource_files "
                                         "BEGIN SELECT RAISE(ABORT, 'refused'); END; "
                                         "CREATE TRIGGER refuse_update BEFORE UPDATE ON resource_files "
                                         "BEGIN SELECT RAISE(ABORT, 'refused'); END"),
                      "");
        } else {
            ASSERT_EQ(exec_sql(db.get(), "DROP TRIGGER refuse_insert; DROP TRIGGER refuse_update"), "");
        }
    };
    refuse(true);
    auto failed = run();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "写入资源索引失败：refused");
    EXPECT_EQ(registered_targets(workspace_), std::nullopt);
    EXPECT_EQ(registered_targets(shared_), std::nullopt);
    EXPECT_EQ(status_of(workspace_, "w"), "ready");
    EXPECT_EQ(status_of(shared_, "s"), "ready");

    refuse(false);
    auto retried = run();
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_TRUE(retried->has_value());
    EXPECT_EQ(status_of(workspace_, "w"), "missing");
    EXPECT_EQ(status_of(shared_, "s"), "missing");
}

// A library that cannot be read is never taken for an empty one: the call answers the read's
// message and neither library is polled or written.
TEST(LinkedChangeWatchReads, AnUnreadableLibraryFailsWithoutWritingEither) {
    for (const bool workspace_broken : {true, false}) {
        SCOPED_TRACE(workspace_broken ? "workspace unreadable" : "shared unreadable");
        test::LibrarySandbox sandbox{"blender"};
        const auto workspace = sandbox.make_workspace("blender");
        const auto shared = sandbox.make_shared();
        const auto outside = sandbox.config().root() / "outside";
        const auto broken = workspace_broken ? workspace : shared;
        const auto healthy = workspace_broken ? shared : workspace;
        write_records(healthy, {linked_file("h", outside / "away" / "h.txt")});
        touch_file(resource_database_path(broken), "this is not a database, only some text that is long enough");

        auto failed = refresh_changed_linked_records(workspace, shared);
        ASSERT_FALSE(failed);
        auto read = load_library_records(broken);
        ASSERT_FALSE(read);
        EXPECT_EQ(failed.error(), read.error());
        EXPECT_EQ(test::ScratchDir::read(resource_database_path(broken)),
                  "this is not a database, only some text that is long enough");
        EXPECT_EQ(written_ids(healthy), std::set<std::string>{});
        EXPECT_EQ(status_of(healthy, "h"), "ready");
        EXPECT_EQ(registered_targets(healthy), std::nullopt);
    }
}

TEST_F(LinkedChangeWatch, RefusesDuringARootMigration) {
    write_records(workspace_, {linked_file("w", outside_ / "away" / "w.txt")});
    {
        auto migration = library::library_migration_lock().try_lock();
        ASSERT_TRUE(migration);
        auto refused = run();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "资料目录正在迁移，请完成后重试。");
        EXPECT_EQ(registered_targets(workspace_), std::nullopt);
        EXPECT_EQ(written_ids(workspace_), std::set<std::string>{});
    }
    EXPECT_TRUE(run().value().has_value());
}

TEST_F(LinkedChangeWatch, PoisonedLocks) {
    write_records(workspace_, {linked_file("w", outside_ / "away" / "w.txt")});
    // The watcher registry: every library counts as unchanged.
    EXPECT_EXIT(
        {
            library_folder_change_watchers().poison_for_test();
            auto answered = run();
            const bool unchanged = answered && !answered->has_value() && written_ids(workspace_).empty();
            std::_Exit(unchanged ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // The library lock.
    EXPECT_EXIT(
        {
            library::resource_library_lock().poison_for_test();
            auto answered = run();
            std::_Exit(!answered && answered.error() == "本地资源缓存正在更新" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// An idle call answers from the cached lists: it opens no database at all.
TEST_F(LinkedChangeWatch, AnIdleCallOpensNoDatabase) {
    touch_file(outside_ / "present.txt");
    write_records(shared_, {linked_file("present", outside_ / "present.txt")});
    auto first = run();
    ASSERT_TRUE(first) << first.error();

    int opens = 0;
    ScopedDatabaseOpenObserver observer([&opens](sqlite3*) { ++opens; });
    auto idle = run();
    ASSERT_TRUE(idle) << idle.error();
    EXPECT_FALSE(idle->has_value());
    EXPECT_EQ(opens, 0);
}

// A linked source that is unreachable (a removed mount) stays stored as "missing", is not
// remembered as unlinked, and is "ready" again once it returns.
TEST_F(LinkedChangeWatch, AnUnreachableLinkedSourceIsKeptAsMissing) {
    const auto mount = outside_ / "mount";
    const auto blend = mount / "chair.blend";
    touch_file(blend);
    auto linked = linked_file("chair", blend);
    linked.category = "模型";
    linked.asset_type = "model";
    linked.file_type = "BLEND";
    write_records(workspace_, {linked});
    ASSERT_TRUE(run());
    fs::remove_all(mount);

    auto gone = run();
    ASSERT_TRUE(gone) << gone.error();
    EXPECT_TRUE(gone->has_value());
    ASSERT_TRUE(stored_records(workspace_).contains("chair"));
    EXPECT_EQ(status_of(workspace_, "chair"), "missing");
    EXPECT_FALSE(fs::exists(blender_unlinked_sources_path()));

    touch_file(blend);
    auto back = run();
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(back->has_value());
    EXPECT_EQ(status_of(workspace_, "chair"), "ready");
    EXPECT_EQ(stored_records(workspace_).at("chair").import_issue, "");
}

// A managed record whose file is gone leaves a library that is refreshed, and a .blend among
// them is remembered as unlinked.
TEST_F(LinkedChangeWatch, RemovedRecordsAreWrittenAndRemembered) {
    touch_file(outside_ / "linked.txt");
    const auto blend = workspace_ / "Library" / "模型" / "old.blend";
    auto managed = record_of("old", blend, "managed");
    managed.category = "模型";
    managed.asset_type = "model";
    write_records(workspace_, {linked_file("l", outside_ / "linked.txt"), managed});

    auto answered = run();
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_TRUE(answered->has_value());
    EXPECT_FALSE(stored_records(workspace_).contains("old"));
    EXPECT_TRUE(stored_records(workspace_).contains("l"));
    std::ifstream list(blender_unlinked_sources_path());
    ASSERT_TRUE(list.good());
    std::string text((std::istreambuf_iterator<char>(list)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "[\"" + base::canonical_path_key(blend) + "\"]");
}
