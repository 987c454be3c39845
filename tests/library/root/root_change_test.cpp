/*
 * Drives the commands that change the library root through a command runner and checks the answer,
 * the stored settings, data-root.txt and the files on disk. A change passes the busy checks, then
 * the argument checks, then the migration, the saving of the settings and the asset scope, and
 * with "move" ends in the removal of the old library folder. The tests stop this path at one step
 * after another by holding locks, failing renames, or changing files through hooks and seams.
 * Before the settings are saved a failure leaves the old root in force; after it, the old settings
 * have to be written back.
 */
#include "library/root/root_change.hpp"

#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file_io.hpp"
#include "base/manager_settings.hpp"
#include "library/root/library_layout.hpp"
#include "library/root/register_commands.hpp"
#include "library/root/resource_root_migration.hpp"
#include "library/root/settings_save.hpp"
#include "library/store/library_access.hpp"
#include "library/store/library_lock.hpp"
#include "library/store/library_states.hpp"
#include "library/store/register_commands.hpp"
#include "preview/files/preview_caches.hpp"
#include "preview/files/preview_states.hpp"
#include "support/command_runner.hpp"
#include "support/config_sandbox.hpp"
#include "support/held_elsewhere.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;
using namespace vantorel::library;
using vantorel::test::ConfigSandbox;
using vantorel::test::HeldElsewhere;
using vantorel::test::ScratchDir;

constexpr const char* kBusyMigrating = "资源正在处理，请完成后再迁移资料目录。";
constexpr const char* kLibraryBusy = "资源正在处理，请完成后再切换工作区或资料目录。";
constexpr const char* kSourceChanged = "原资料在迁移期间发生变化，原目录已保留，请重新迁移。";

// The next `count` renames onto settings.json fail.
base::FileFaults failing_settings_renames(int& count) {
    // The lambda keeps a reference to count, so the caller's variable must outlive the faults. An
    // empty error code lets a rename go ahead; other files and calls after count reaches 0 are
    // unaffected.
    base::FileFaults faults;
    faults.rename = [&count](const fs::path&, const fs::path& to) -> std::error_code {
        if (to.filename() != "settings.json" || count == 0) return {};
        --count;
        return std::make_error_code(std::errc::io_error);
    };
    return faults;
}

// Each test starts from a library at "old" with one asset, chair.zip, in the max workspace, and
// with settings that name this root. The "new" folder is not made here, so its existence tells
// whether a change got as far as writing.
class RootChange : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(create_library_layout(old_root()).has_value());
        scratch_.write("old/vantorel/max/Library/模型/chair.zip", "chair");
        ManagerSettings settings;
        settings.root_directory = old_root().string();
        settings.active_workspace = "max";
        // The commands learn the current root from the saved settings, so without this save a
        // migration would not start from "old".
        ASSERT_TRUE(save_manager_settings(settings).has_value());
    }
    void TearDown() override {
        // The hook would otherwise stay set for the next test, and some hooks hold references to
        // locals of the test that set them.
        set_library_asset_scope_hook({});
        runner_.shell()->shutdown();
    }

    fs::path old_root() const { return scratch_ / "old"; }
    fs::path new_root() const { return scratch_ / "new"; }

    // An argument that is nullopt is left out of the JSON altogether, so the command meets a
    // missing key and not an empty text.
    platform::Answer set_root(const std::string& root, std::optional<std::string> mode = std::nullopt,
                              std::optional<std::string> profile = std::nullopt) const {
        nlohmann::json args = {{"rootDirectory", root}};
        if (mode) args["migrationMode"] = *mode;
        if (profile) args["previewCacheProfile"] = *profile;
        return runner_.call("set_manager_root_directory", args);
    }
    platform::Answer from_parent(const std::string& parent, const std::string& folder,
                                 std::optional<std::string> mode = std::nullopt) const {
        nlohmann::json args = {{"parentDirectory", parent}, {"folderName", folder}};
        if (mode) args["migrationMode"] = *mode;
        return runner_.call("set_manager_root_from_parent", args);
    }

    // Loads the settings afresh, so the check does not rest on what the answer claims.
    static std::string stored_root() { return base::load_manager_settings().root_directory; }
    // This file names the library folder, not the root: for the root "old" it reads "old/vantorel"
    // as a full path.
    std::string data_root_text() const { return ScratchDir::read(sandbox_.config_dir() / "data-root.txt"); }

    // The root did not change and nothing was made at the new root.
    void expect_unchanged(const platform::Answer& answer, const std::string& message) const {
        // Suits calls made before a test has migrated successfully: once "new" exists, the last
        // check fails even if the refusal itself is right.
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.text, message);
        EXPECT_EQ(stored_root(), old_root().string());
        EXPECT_FALSE(fs::exists(new_root()));
    }

    ConfigSandbox sandbox_;
    ScratchDir scratch_;
    // Declared last, so it is built after the sandbox and the scratch folder and destroyed before
    // them.
    test::CommandRunner runner_{[](vantorel::commands::CommandRegistry& registry) { library::register_store_commands(registry); library::register_root_commands(registry); }};
};

// Each kind of busy work is set up alone, so the text of the answer shows which check refused. The
// command has to answer at once: nothing else would release what the test holds, and a waiting
// command would hang here.
TEST_F(RootChange, BusyWorkIsRefusedInOrderWithoutWaiting) {
    {
        // The hold ends with the block; the next case must find this lock free, or it would get
        // this answer again.
        auto hold = library_migration_lock().try_lock();
        ASSERT_TRUE(hold.has_value());
        expect_unchanged(set_root(new_root().string()), kBusyMigrating);
    }
    {
        // Taken through HeldElsewhere rather than by a plain try_lock as above. This lock has an
        // answer of its own, different from that of the migration lock.
        const HeldElsewhere<GuardedLock> library(resource_library_lock());
        expect_unchanged(set_root(new_root().string()), kLibraryBusy);
    }
    {
        const HeldElsewhere render(preview::active_render_workspace());
        expect_unchanged(set_root(new_root().string()), "渲染队列正在更新，请稍后重试。");
    }
    {
        const HeldElsewhere queue(preview::local_preview_queue());
        expect_unchanged(set_root(new_root().string()), "预览队列正在更新，请稍后重试。");
    }
    // No lock is held here: the content of the queue is what counts, and a single task in one of
    // these states is enough.
    for (const char* status : {"processing", "rendering", "queued"}) {
        SCOPED_TRACE(status);
        preview::LocalPreviewTask task;
        task.resource_id = "r";
        task.status = status;
        (*preview::local_preview_queue().lock())->tasks = {task};
        expect_unchanged(set_root(new_root().string()), kBusyMigrating);
    }
    (*preview::local_preview_queue().lock())->tasks.clear();
    **preview::active_render_workspace().lock() = preview::ActiveRenderRun{old_root() / "vantorel/max", "max"};
    // The run record alone blocks the change, with its lock free again. It has to be emptied
    // afterwards, because the next check expects the same text and would pass for the wrong
    // reason.
    expect_unchanged(set_root(new_root().string()), kBusyMigrating);
    **preview::active_render_workspace().lock() = std::nullopt;
    material_conversion_running().store(true);
    expect_unchanged(set_root(new_root().string()), kBusyMigrating);
    // Cleared before the last case for the same reason: that one expects kBusyMigrating from the
    // lock.
    material_conversion_running().store(false);
    // Busy checks come before the arguments are looked at.
    {
        // With the lock free, an empty root is answered with the request to choose a path, so the
        // busy text proves the order.
        auto hold = library_migration_lock().try_lock();
        expect_unchanged(set_root(""), kBusyMigrating);
    }
}

// The child reports through its exit code, 0 for the expected text and 1 for another, since an
// expectation that failed inside the child would not be counted by the parent.
TEST_F(RootChange, PoisonedLocksAreAnsweredAsBusy) {
    // A poisoned lock stays poisoned for the whole process: each case runs in a child process.
    EXPECT_EXIT(
        {
            library_migration_lock().poison_for_test();
            std::exit(set_root(new_root().string()).text == kBusyMigrating ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            resource_library_lock().poison_for_test();
            std::exit(set_root(new_root().string()).text == kLibraryBusy ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Every refused call goes through expect_unchanged, so a wrong profile, too, is found before a
// folder is made at the new root.
TEST_F(RootChange, ArgumentsAreCheckedBeforeAnythingChanges) {
    expect_unchanged(set_root(""), "请选择一个本地资料总路径");
    // Once spaces and quotes are taken off, nothing remains, so this counts as no path at all.
    expect_unchanged(set_root("  \"\"  "), "请选择一个本地资料总路径");
    expect_unchanged(set_root("lib"), "请使用绝对路径作为本地资料总路径");
    // The profile is compared with regard to case: this spelling is refused, while
    // "highPerformance" with spaces around it is accepted below.
    expect_unchanged(set_root(new_root().string(), std::nullopt, "highperformance"), "不支持的性能缓存模式");
    expect_unchanged(from_parent("", "x"), "请选择保存位置");
    expect_unchanged(from_parent("rel/dir", "x"), "请选择一个有效的本地目录");

    // Quotes and outer spaces are removed before use: the settings and the answer both hold the
    // bare path.
    const auto changed = set_root(" \"" + new_root().string() + "\" ", std::nullopt, " highPerformance ");
    ASSERT_TRUE(changed.ok) << changed.text;
    const auto settings = base::load_manager_settings();
    EXPECT_EQ(settings.root_directory, new_root().string());
    EXPECT_EQ(settings.preview_cache_profile, "highPerformance");
    EXPECT_EQ(nlohmann::json::parse(changed.text)["rootDirectory"], new_root().string());
}

// A folder name of VANTOREL or an empty one makes the parent itself the root; another name is
// appended, with characters such as the colon replaced, so "a:b" below p3 becomes p3/a_b.
TEST_F(RootChange, RootFromParentAndFolderName) {
    const std::vector<std::pair<std::string, fs::path>> cases = {
        {"VANTOREL", scratch_ / "p1"},
        {"", scratch_ / "p2"},
        {"a:b", scratch_ / "p3/a_b"},
    };
    const std::vector<std::string> parents = {"p1", "p2", "p3"};
    // Each round starts from the root the round before has set, so chair.zip travels from old to
    // p1, then p2, then p3/a_b. A round that lost the file would make the later ones fail too.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first);
        const auto answer = from_parent("\"" + (scratch_ / parents[i]).string() + "\"", cases[i].first);
        ASSERT_TRUE(answer.ok) << answer.text;
        EXPECT_EQ(stored_root(), cases[i].second.string());
        EXPECT_EQ(nlohmann::json::parse(answer.text)["rootDirectory"], cases[i].second.string());
        EXPECT_TRUE(fs::exists(cases[i].second / "vantorel/max/Library/模型/chair.zip"));
    }
}

// After trimming, just the lower-case word "move" means move. A missing, empty or differently
// written mode becomes "copy", so a misspelt one cannot delete the old library.
TEST_F(RootChange, OnlyMoveRemovesTheOldLibraryFolder) {
    for (const auto& mode : std::vector<std::optional<std::string>>{std::nullopt, "", "Move", "MOVE", " copy"})
        EXPECT_EQ(normalize_migration_mode(mode), "copy");
    EXPECT_EQ(normalize_migration_mode(" move "), "move");

    const auto copied = set_root(new_root().string(), "MOVE");
    ASSERT_TRUE(copied.ok) << copied.text;
    EXPECT_TRUE(fs::exists(old_root() / "vantorel/max/Library/模型/chair.zip"));
    EXPECT_EQ(data_root_text(), (new_root() / "vantorel").string());

    const fs::path third = scratch_ / "third";
    // The current root is now new_root, so this move takes its files from there, not from "old".
    const auto moved = set_root(third.string(), " move ");
    ASSERT_TRUE(moved.ok) << moved.text;
    EXPECT_EQ(nlohmann::json::parse(moved.text)["migrationWarning"], "");
    EXPECT_FALSE(fs::exists(new_root() / "vantorel"));
    // The removal takes the vantorel folder alone; the root around it belongs to the user and may
    // hold other things.
    EXPECT_TRUE(fs::is_directory(new_root()));
    EXPECT_EQ(ScratchDir::read(third / "vantorel/max/Library/模型/chair.zip"), "chair");
    EXPECT_EQ(stored_root(), third.string());
}

// A run killed earlier left partial copies and markers in the new root; the next migration to
// it leaves none of them.
TEST_F(RootChange, AMigrationSweepsWhatAKilledOneLeftInTheNewRoot) {
    // Yields a process number that no longer belongs to a running process: the child ends at once
    // and waitpid reaps it. _exit is needed because a plain exit would run the test program's own
    // cleanup inside the child.
    const pid_t dead = [] {
        const pid_t child = ::fork();
        if (child == 0) ::_exit(0);
        ::waitpid(child, nullptr, 0);
        return child;
    }();
    const fs::path models = new_root() / "vantorel/max/Library/模型";
    // The partial file carries the number of the dead process in its name.
    const auto partial = scratch_.write("new/vantorel/max/Library/模型/.vantorel-download-" + std::to_string(dead) + "-5-0.part", "par");
    const auto marker = scratch_.write("new/vantorel/max/Library/模型/.chair.zip.vantorel-download", "");
    // The marker names no process, so its age has to speak for it: it is set back 8760 hours, a
    // full year.
    fs::last_write_time(marker, fs::file_time_type::clock::now() - std::chrono::hours(24 * 365));
    // Ends in .part and is hidden, but lacks the program's own name pattern; the sweep must leave
    // such files to their owner.
    const auto foreign = scratch_.write("new/vantorel/max/Library/模型/.notes.part", "keep");
    const auto migrated = set_root(new_root().string());
    ASSERT_TRUE(migrated.ok) << migrated.text;
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_TRUE(fs::exists(foreign));
    // The asset gets its plain name, so the old marker neither blocked it nor pushed it to a
    // numbered one.
    EXPECT_EQ(ScratchDir::read(models / "chair.zip"), "chair");
}

TEST_F(RootChange, TheCurrentRootAgainMigratesAndRemovesNothing) {
    // The trailing slash makes the text differ from the stored root though the folder is the same.
    // Treating it as a move would end in deleting the library in use.
    const auto answer = set_root(old_root().string() + "/", "move");
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(nlohmann::json::parse(answer.text)["migrationWarning"], "");
    EXPECT_EQ(ScratchDir::read(old_root() / "vantorel/max/Library/模型/chair.zip"), "chair");
    EXPECT_FALSE(fs::exists(old_root() / "vantorel/max/Library/模型/chair-2.zip"));
    // The text is stored as it was given, slash included, even though the folder is recognised as
    // the current one.
    EXPECT_EQ(stored_root(), old_root().string() + "/");

    // The same folder under a text form that differs (as through a bind mount) is the same root.
    const ScopedRootFormForTest alias([](const fs::path& root) -> std::optional<std::string> {
        // The stored root ends in one slash by now, so the text with two is the one that gets the
        // foreign form. The forms then differ, and only a look at the folders themselves can show
        // that they are one.
        if (root.string().ends_with("//")) return "/mnt/alias";
        return std::nullopt;
    });
    const auto aliased = set_root(old_root().string() + "//", "move");
    ASSERT_TRUE(aliased.ok) << aliased.text;
    EXPECT_EQ(ScratchDir::read(old_root() / "vantorel/max/Library/模型/chair.zip"), "chair");
}

TEST_F(RootChange, MoveKeepsTheOldFolderWhenItCannotBeProvenOrRemoved) {
    const fs::path chair = old_root() / "vantorel/max/Library/模型/chair.zip";
    // Runs after the files were copied and before the old folder is removed. The old chair.zip
    // then no longer matches the recorded copy, and deleting it would lose the edit.
    set_library_asset_scope_hook([&](platform::AppHandle&) -> std::expected<void, std::string> {
        ScratchDir::write_at(chair, "edited after the migration");
        return {};
    });
    const auto changed = set_root(new_root().string(), "move");
    // The change itself has succeeded, so the answer is ok and the trouble is told in
    // migrationWarning alone.
    ASSERT_TRUE(changed.ok) << changed.text;
    EXPECT_EQ(nlohmann::json::parse(changed.text)["migrationWarning"], kSourceChanged);
    EXPECT_TRUE(fs::exists(chair));
    EXPECT_EQ(stored_root(), new_root().string());

    set_library_asset_scope_hook({});
    // Stands in for the removal and refuses it; its text has to appear word for word inside the
    // warning, together with the path the user is to delete.
    const ScopedOldLibraryRemovalForTest refuse([](const fs::path&) -> std::expected<void, std::string> {
        return std::unexpected("Device or resource busy");
    });
    const fs::path third = scratch_ / "third";
    const auto kept = set_root(third.string(), "move");
    ASSERT_TRUE(kept.ok) << kept.text;
    EXPECT_EQ(nlohmann::json::parse(kept.text)["migrationWarning"],
              "原有文件已迁移到新目录，但旧目录删除失败：Device or resource busy。可能有文件正在被占用，请重启系统后手动删除旧目录：" +
                  (new_root() / "vantorel").string());
    EXPECT_TRUE(fs::exists(new_root() / "vantorel"));
    // A folder that is not there needs no removal, and the empty text means there is nothing to
    // warn about.
    EXPECT_EQ(remove_old_library_folder(scratch_ / "nothing-here"), "");
}

TEST_F(RootChange, AFailedSettingsSaveRestoresTheOldRoot) {
    // One failure hits the save of the new root; a later save of settings.json would succeed.
    int failures_left = 1;
    std::string first_error;
    {
        const base::ScopedFileFaults faults(failing_settings_renames(failures_left));
        const auto answer = set_root(new_root().string(), "move");
        ASSERT_FALSE(answer.ok);
        first_error = answer.text;
    }
    EXPECT_FALSE(first_error.empty());
    EXPECT_EQ(stored_root(), old_root().string());
    // This file has to agree with the settings after a failure, or its readers would look in the
    // new library while the settings name the old one.
    EXPECT_EQ(data_root_text(), (old_root() / "vantorel").string());
    EXPECT_TRUE(fs::exists(old_root() / "vantorel/max/Library/模型/chair.zip"));
    // Files already copied stay at the new root. A later attempt finds equal bytes there and can
    // reuse them.
    EXPECT_TRUE(fs::exists(new_root() / "vantorel/max/Library/模型/chair.zip"));

    // The asset scope fails after the save: the old settings come back, unless that save fails too.
    set_library_asset_scope_hook([](platform::AppHandle&) -> std::expected<void, std::string> {
        return std::unexpected("scope refused");
    });
    // The save of the new root succeeds this time, and the stored root is the old one because it
    // was written back.
    const auto refused = set_root(new_root().string());
    EXPECT_EQ(refused.text, "scope refused");
    EXPECT_EQ(stored_root(), old_root().string());

    int renames = 0;
    base::FileFaults second_fails;
    second_fails.rename = [&renames](const fs::path&, const fs::path& to) -> std::error_code {
        // The counter moves only for settings.json, as the right side of || is skipped for other
        // names. The first rename stores the new root and passes; the second, which would bring
        // back the old one, fails.
        if (to.filename() != "settings.json" || ++renames != 2) return {};
        return std::make_error_code(std::errc::io_error);
    };
    const base::ScopedFileFaults faults(second_fails);
    const auto answer = set_root(new_root().string());
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "资料已保留，但保存目录设置失败，请重新打开管理器并确认资料目录：scope refused");
    // With the way back blocked, the new root stays in force and data-root.txt agrees with it. The
    // answer says so and ends with the error that started it.
    EXPECT_EQ(stored_root(), new_root().string());
    EXPECT_EQ(data_root_text(), (new_root() / "vantorel").string());
}

// A source edited before the final check is an error here, not a warning as after a finished move,
// because the settings have not been saved yet and the old root can simply stay.
TEST_F(RootChange, MigrationFailureLeavesTheSettings) {
    const ScopedMigrationSeamForTest seam([&](MigrationSeam at, const fs::path&) {
        // Writes once the files are copied, just before they are compared for the last time, so
        // the copy is already out of date.
        if (at == MigrationSeam::before_final_check)
            ScratchDir::write_at(old_root() / "vantorel/max/Library/模型/chair.zip", "edited");
    });
    const auto answer = set_root(new_root().string(), "move");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, kSourceChanged);
    EXPECT_EQ(stored_root(), old_root().string());
    EXPECT_TRUE(fs::exists(old_root() / "vantorel/max/Library/模型/chair.zip"));
    // A new root inside the current one is refused, since the copy would be reading the tree it is
    // writing into.
    EXPECT_EQ(set_root((old_root() / "inside").string()).text, "新路径不能放在当前资料目录下，请选择同级目录或其他磁盘。");
}

}  // namespace
