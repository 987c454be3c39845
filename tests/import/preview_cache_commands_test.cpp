// The preview cache commands end to end: the preview code's bodies with the settings writer and
// the library caches the library lends them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/file_utils.hpp"
#include "dcc/blender_library/register_commands.hpp"
#include "extensions/disk_space.hpp"
#include "extensions/plugins/register_commands.hpp"
#include "import/register_commands.hpp"
#include "library/root/register_commands.hpp"
#include "library/store/library_caches.hpp"
#include "library/store/library_database.hpp"
#include "library/store/library_states.hpp"
#include "library/store/register_commands.hpp"
#include "preview/files/preview_caches.hpp"
#include "preview/files/preview_states.hpp"
#include "preview/preview_cache_use.hpp"
#include "preview/register_commands.hpp"
#include "support/command_runner.hpp"
#include "support/library_sandbox.hpp"
#include "support/preview_cache_files.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;
using nlohmann::json;
using test::CachePair;
using test::pair_exists;
using test::write_cache_file;
using test::write_cache_pair;

// The shift is done on a 64-bit value, so products such as 2 * gib and the byte counts compared
// with it stay 64-bit too. One gib is 1,073,741,824 bytes, and gib / 4 is 268,435,456.
constexpr std::uint64_t gib = std::uint64_t{1} << 30;

// Fills one registry from six functions, not two as the name suggests, so a test can call a
// command whichever module registers it. CommandRunner takes this function as its constructor
// argument.
void register_both(commands::CommandRegistry& registry) {
    preview::register_commands(registry);
    library::register_store_commands(registry); library::register_root_commands(registry); library::register_import_commands(registry); dcc::register_blender_library_commands(registry); extensions::register_plugin_commands(registry);
}

// Gives each test a library sandbox, a settings file it can rewrite, a fake amount of free disk
// space and a runner that calls commands by name. Member order matters: free_bytes_ and sandbox_
// are declared first, so they exist before the free space hook and the runner, and are destroyed
// after them.
class PreviewCacheCommands : public ::testing::Test {
protected:
    // The usage record is reached through a free function and not held by the fixture, so it
    // outlives a single test. Resetting it on both sides keeps last_used and last_enforced from
    // leaking in or out.
    void SetUp() override { test::reset_preview_cache_usage(); }
    void TearDown() override { test::reset_preview_cache_usage(); }

    // Replaces the whole settings file, so a second call in one test drops what a command saved in
    // between. The profile is written unchecked, which lets a test store a name the set command
    // would refuse. With nullopt the list of enabled workspaces stays unset, which is not the same
    // as an empty list.
    void write_settings(const std::string& profile, std::optional<std::vector<std::string>> enabled = std::nullopt) {
        ManagerSettings settings;
        // The root goes in wrapped in spaces and quotes, for example /lib as two spaces, "/lib" in
        // quotes and one more space. A command that used this text as a path without cleaning it
        // would not reach the sandbox folders the tests look at.
        settings.root_directory = "  \"" + sandbox_.library_root().string() + "\" ";
        settings.preview_cache_profile = profile;
        settings.enabled_workspaces = std::move(enabled);
        test::ConfigSandbox::write(settings_path(), serialize_manager_settings_pretty(settings));
    }
    fs::path settings_path() { return sandbox_.config().config_dir() / "settings.json"; }
    // Only builds the path. The folder appears when a test writes a file into it or a command
    // creates it.
    fs::path cache(const char* name) const { return sandbox_.shared_dir() / "temp" / name; }
    fs::path workspace_temp(const char* workspace) const { return sandbox_.workspace_dir(workspace) / "temp"; }

    platform::Answer call(const std::string& command, json args = json::object()) const {
        return runner_.call(command, std::move(args));
    }
    // The answer's JSON value; a failure fails the test.
    json value(const std::string& command, json args = json::object()) const {
        const auto answer = call(command, std::move(args));
        // EXPECT is used because ASSERT can only stand in a function that returns void. On failure
        // the caller gets a null JSON value, so its own comparisons fail as well instead of the
        // parser throwing on a message that is not JSON.
        EXPECT_TRUE(answer.ok) << command << ": " << answer.text;
        return answer.ok ? json::parse(answer.text) : json();
    }

    std::optional<std::uint64_t> free_bytes_;  // none: the free space is unknown
    test::LibrarySandbox sandbox_;
    // The lambda reads free_bytes_ through this on every query, so a test can change the disk size
    // between two commands by assigning the member. The path asked about is ignored: every disk
    // has the same free space.
    extensions::ScopedFreeDiskSpaceForTest free_space_{[this](const fs::path&) { return free_bytes_; }};
    test::CommandRunner runner_{register_both};
};

// ---- profiles -------------------------------------------------------------------------------

TEST_F(PreviewCacheCommands, RefusedProfilesSaveNothing) {
    write_settings("standard");
    const std::string before = test::ScratchDir::read(settings_path());
    // Case counts: "HighPerformance" differs from the accepted "highPerformance" in its first
    // letter only. The single space covers input that is empty once trimmed.
    for (const char* profile : {"HighPerformance", "", " ", "fast"}) {
        EXPECT_EQ(call("set_preview_cache_profile", {{"profile", profile}}), platform::Answer::failure("不支持的性能缓存模式"))
            << profile;
    }
    // Comparing the raw text also catches a refusal that rewrites the file with the same settings
    // in another layout.
    EXPECT_EQ(test::ScratchDir::read(settings_path()), before);
}

TEST_F(PreviewCacheCommands, AProfileIsSavedTrimmedAndAnsweredAsStatus) {
    write_settings("standard");
    const auto answer = call("set_preview_cache_profile", {{"profile", " highPerformance "}});
    ASSERT_TRUE(answer.ok) << answer.text;
    // ordered_json keeps the keys as written here, so comparing the dumps pins their order as well
    // as their values. With the free space unknown, availableDiskBytes is null and the effective
    // limit equals the configured 3,221,225,472 bytes (3 GiB). The reserve of 5,368,709,120 bytes
    // is 5 GiB.
    EXPECT_EQ(answer.text, (nlohmann::ordered_json{{"profile", "highPerformance"},
                                  {"usedBytes", 0},
                                  {"usedPairs", 0},
                                  {"configuredMaxBytes", 3'221'225'472},
                                  {"effectiveMaxBytes", 3'221'225'472},
                                  {"maxPairs", 12'000},
                                  {"availableDiskBytes", nullptr},
                                  {"safetyReserveBytes", 5'368'709'120}})
                               .dump());
    EXPECT_EQ(json::parse(test::ScratchDir::read(settings_path()))["previewCacheProfile"], "highPerformance");

    // Writing the file directly gets round the check in the set command. When the status is read,
    // an unknown name in the file counts as "standard" and is not an error.
    write_settings("HighPerformance");
    EXPECT_EQ(value("get_preview_cache_status")["profile"], "standard");
}

TEST_F(PreviewCacheCommands, ASaveFailureAnswersItsMessage) {
    fs::remove(settings_path());
    // A folder with something in it now stands where the file belongs, so it can be neither opened
    // for writing nor replaced by a file. The remove before it does no harm if there was no file.
    fs::create_directories(settings_path() / "in-the-way");
    const auto answer = call("set_preview_cache_profile", {{"profile", "highPerformance"}});
    ASSERT_FALSE(answer.ok);
    EXPECT_FALSE(answer.text.empty());
    EXPECT_TRUE(fs::is_directory(settings_path() / "in-the-way"));
}

TEST_F(PreviewCacheCommands, TheFreeSpaceLimitsTheCacheAndTheNewProfileTakesEffectAtOnce) {
    write_settings("standard");
    // The size is per file: two pairs of two files at 256 MiB each make the 1 GiB expected as
    // usedBytes below.
    const CachePair a = write_cache_pair(cache("texture-previews"), "a", 100, gib / 4);
    const CachePair b = write_cache_pair(cache("video-previews"), "b", 200, gib / 4);

    free_bytes_ = std::uint64_t{1} << 62;  // a huge disk: the profile's limit
    auto status = value("get_preview_cache_status");
    EXPECT_EQ(status["usedBytes"], gib);
    // Usage of 1,073,741,824 bytes is already over the limit of 805,306,368, yet both pairs are
    // still counted. Asking for the status reports and does not evict.
    EXPECT_EQ(status["usedPairs"], 2);
    EXPECT_EQ(status["effectiveMaxBytes"], 805'306'368);

    free_bytes_ = 2 * gib;  // 1 GiB + 2 GiB - 5 GiB stops at 0
    // The new profile has the larger configured limit, so the pairs go because of the disk and not
    // the profile. Their removal shows that setting a profile enforces the limit before it
    // answers.
    status = value("set_preview_cache_profile", {{"profile", "highPerformance"}});
    EXPECT_FALSE(pair_exists(a));
    EXPECT_FALSE(pair_exists(b));
    EXPECT_EQ(status["usedPairs"], 0);
    EXPECT_EQ(status["effectiveMaxBytes"], 0);
    EXPECT_EQ(status["availableDiskBytes"], 2 * gib);
}

// ---- clear_preview_cache --------------------------------------------------------------------

TEST_F(PreviewCacheCommands, ClearingEmptiesTheFoldersAndTheRecordAndRestartsTheInterval) {
    write_settings("standard");
    const CachePair pair = write_cache_pair(cache("hdr-previews"), "h", 10);
    // Puts entries into last_used first; without them the check for an empty record below would
    // prove nothing.
    preview::note_preview_cache_use({pair.thumbnail.string(), pair.preview.string()});
    EXPECT_EQ(value("clear_preview_cache")["usedPairs"], 0);
    // Only hdr-previews was filled by this test, so the other two names also check that clearing
    // creates the folders that were not there.
    for (const char* name : {"hdr-previews", "texture-previews", "video-previews"}) {
        EXPECT_TRUE(fs::is_directory(cache(name)));
        EXPECT_TRUE(fs::is_empty(cache(name)));
    }
    {
        // The guard lives until the end of this block, so the lock is free again before the
        // enforcement call below, which works on the same usage state.
        auto usage = preview::preview_cache_usage_cache().lock();
        EXPECT_TRUE((*usage)->last_used.empty());
        EXPECT_TRUE((*usage)->last_enforced);
    }
    // With no free space the limit is 0 (20 bytes used + 0 free - 5 GiB stops at 0), so an
    // enforcement would delete the new pair. It survives because the clearing set last_enforced
    // and a call with false waits for the interval to pass.
    free_bytes_ = 0;
    const CachePair later = write_cache_pair(cache("hdr-previews"), "later", 10);
    preview::enforce_preview_cache_limits(false);
    EXPECT_TRUE(pair_exists(later));
}

TEST_F(PreviewCacheCommands, ALinkStandingAsACacheFolderIsRemovedAsALink) {
    write_settings("standard");
    test::ScratchDir elsewhere;
    write_cache_file(elsewhere.root() / "keep-thumb.jpg", 1, 10);
    fs::create_directories(cache("hdr-previews").parent_path());
    fs::create_directory_symlink(elsewhere.root(), cache("hdr-previews"));
    ASSERT_TRUE(call("clear_preview_cache").ok);
    // Both checks are needed: is_directory follows links, so on its own it would also accept the
    // old link to the other folder.
    EXPECT_FALSE(fs::is_symlink(cache("hdr-previews")));
    EXPECT_TRUE(fs::is_directory(cache("hdr-previews")));
    EXPECT_TRUE(fs::exists(elsewhere.root() / "keep-thumb.jpg"));
}

TEST_F(PreviewCacheCommands, AFileWhereTheTempFolderBelongsFailsTheRecreation) {
    write_settings("standard");
    // temp is the parent of the cache folders, so with a plain file in its place none of them can
    // be created.
    write_cache_file(sandbox_.shared_dir() / "temp", 1, 10);
    const auto answer = call("clear_preview_cache");
    ASSERT_FALSE(answer.ok);
    EXPECT_TRUE(answer.text.starts_with("创建预览缓存目录失败：")) << answer.text;
    // The answer must be longer than its fixed prefix, so the reason for the failure has to follow
    // it.
    EXPECT_GT(answer.text.size(), std::string("创建预览缓存目录失败：").size());
}

// ---- clear_disabled_dcc_partition_cache -----------------------------------------------------

TEST_F(PreviewCacheCommands, WorkspacesLeftEnabledAreNotTouched) {
    write_settings("standard", std::vector<std::string>{"blender", "max"});
    write_cache_file(workspace_temp("max") / "job.txt", 1, 10);
    write_cache_file(workspace_temp("blender") / "job.txt", 1, 10);
    EXPECT_EQ(call("clear_disabled_dcc_partition_cache"), platform::Answer::success((json::array()).dump()));
    EXPECT_TRUE(fs::exists(workspace_temp("max") / "job.txt"));
    EXPECT_TRUE(fs::exists(workspace_temp("blender") / "job.txt"));
}

TEST_F(PreviewCacheCommands, DisabledWorkspacesHaveTheirTempEmptiedAndTheirLibraryCachesDropped) {
    struct Case {
        std::vector<std::string> enabled;
        json answer;
    };
    // The braces build JSON arrays, so json{"max"} is ["max"]. Enabling only comfyui disables both
    // other workspaces, and the answer lists blender before max.
    for (const Case& c : {Case{{"blender"}, json{"max"}}, Case{{"comfyui"}, json{"blender", "max"}}}) {
        SCOPED_TRACE(c.answer.dump());
        write_settings("standard", c.enabled);
        // The file sits one folder deeper than the blender one, so emptying temp has to remove
        // subfolders too.
        write_cache_file(workspace_temp("max") / "render" / "job.txt", 1, 10);
        write_cache_file(workspace_temp("blender") / "job.txt", 1, 10);
        const std::string max_db = library::resource_database_path(sandbox_.workspace_dir("max")).string();
        const std::string blender_db = library::resource_database_path(sandbox_.workspace_dir("blender")).string();
        // Seeds three library caches with an entry per database path, in both rounds, so that a
        // missing entry afterwards means the command dropped it. The category counts are keyed by
        // the path together with a flag.
        for (const std::string& db : {max_db, blender_db}) {
            (*library::prepared_database_paths().lock())->insert(db);
            (**library::resource_record_cache().lock())[db] = {};
            (**library::category_count_cache().lock())[{db, false}] = {};
        }

        EXPECT_EQ(call("clear_disabled_dcc_partition_cache"), platform::Answer::success((c.answer).dump()));
        EXPECT_TRUE(fs::is_directory(workspace_temp("max")));
        EXPECT_TRUE(fs::is_empty(workspace_temp("max")));
        // Two names in the answer mean blender was disabled too. In the first round its file and
        // cache entries must survive, which shows that the caches are dropped by key and not
        // emptied.
        const bool blender_cleared = c.answer.size() == 2;
        EXPECT_EQ(fs::exists(workspace_temp("blender") / "job.txt"), !blender_cleared);
        EXPECT_FALSE((*library::prepared_database_paths().lock())->contains(max_db));
        EXPECT_FALSE((*library::resource_record_cache().lock())->contains(max_db));
        EXPECT_FALSE((*library::category_count_cache().lock())->contains({max_db, false}));
        EXPECT_EQ((*library::prepared_database_paths().lock())->contains(blender_db), !blender_cleared);
        EXPECT_EQ((*library::resource_record_cache().lock())->contains(blender_db), !blender_cleared);
    }
}

TEST_F(PreviewCacheCommands, ALinkAsTheDisabledTempIsRefusedAndItsTargetKept) {
    write_settings("standard", std::vector<std::string>{"blender"});
    test::ScratchDir elsewhere;
    write_cache_file(elsewhere.root() / "keep.txt", 1, 10);
    fs::create_directories(sandbox_.workspace_dir("max"));
    fs::create_directory_symlink(elsewhere.root(), workspace_temp("max"));
    // The message starts with the workspace's name, and the command fails as a whole instead of
    // skipping the folder.
    EXPECT_EQ(call("clear_disabled_dcc_partition_cache"), platform::Answer::failure("max 缓存目录不是可清理的本地文件夹"));
    EXPECT_TRUE(fs::is_symlink(workspace_temp("max")));
    EXPECT_TRUE(fs::exists(elsewhere.root() / "keep.txt"));

    // A plain file is no folder either.
    fs::remove(workspace_temp("max"));
    write_cache_file(workspace_temp("max"), 1, 10);
    EXPECT_EQ(call("clear_disabled_dcc_partition_cache"), platform::Answer::failure("max 缓存目录不是可清理的本地文件夹"));
}

TEST_F(PreviewCacheCommands, ARenderRunInADisabledWorkspaceBlocksClearing) {
    write_settings("standard", std::vector<std::string>{"blender"});
    write_cache_file(workspace_temp("max") / "job.txt", 1, 10);
    {
        **preview::active_render_workspace().lock() = preview::ActiveRenderRun{sandbox_.workspace_dir("max"), "max"};
    }
    // The refusal comes before any deletion, so the job file is still there.
    EXPECT_EQ(call("clear_disabled_dcc_partition_cache"),
              platform::Answer::failure("DCC 预览渲染正在进行，请等待队列结束后再清理缓存。"));
    EXPECT_TRUE(fs::exists(workspace_temp("max") / "job.txt"));
    // A run in an enabled workspace does not block.
    **preview::active_render_workspace().lock() = preview::ActiveRenderRun{sandbox_.workspace_dir("blender"), "blender"};
    EXPECT_EQ(call("clear_disabled_dcc_partition_cache"), platform::Answer::success((json{"max"}).dump()));
    (**preview::active_render_workspace().lock()).reset();

    // The poisoning happens in a child process, so the lock stays usable for later tests in this
    // one. _Exit skips destructors, so the child does not tear down the sandbox it shares on disk
    // with the parent. The exit code carries the result: 0 if the answer matched, otherwise 1.
    EXPECT_EXIT(
        {
            preview::active_render_workspace().poison_for_test();
            std::_Exit(call("clear_disabled_dcc_partition_cache") == platform::Answer::failure("渲染队列状态不可用") ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
