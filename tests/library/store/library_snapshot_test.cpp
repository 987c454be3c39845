/*
 * Checks how the library is read back: as a snapshot, as a flat listing and through the commands
 * the page calls. Each test builds its own sandbox, writes record rows into the workspace or
 * shared database and then reads the library again. The snapshot tests also cover a library lock
 * held by another thread, and a refresh that must leave one timing sample when it works and none
 * when it fails.
 */
#include "library/store/library_snapshot.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/lock_wait.hpp"
#include "commands/command_registry.hpp"
#include "commands/dispatcher.hpp"
#include "library/library_db_support.hpp"
#include "library/store/library_database.hpp"
#include "library/store/library_lock.hpp"
#include "library/store/library_query.hpp"
#include "library/store/library_query_commands.hpp"
#include "library/store/library_refresh.hpp"
#include "library/store/resource_records.hpp"
#include "library/store/resource_rows.hpp"
#include "platform/headless/headless_shell.hpp"
#include "preview/files/preview_timing.hpp"
#include "support/library_records_fixture.hpp"
#include "support/library_sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;
using namespace vantorel::library;
using vantorel::test::exec_sql;
using vantorel::test::LibrarySandbox;
using vantorel::test::make_record;
using vantorel::test::write_records;

// Rows as the program would have stored them: the caches of the library see them at once.
const vantorel::test::RowWriting stored{.invalidate_caches = true};

// Holds the library lock on another thread until released.
class LockHolder {
public:
    // Returns only once the other thread has the lock, so a test can count on it being taken from
    // the next statement on.
    LockHolder()
        : thread_([this] {
              auto held = library::resource_library_lock().lock();
              taken_.count_down();
              release_.wait();
          }) {
        taken_.wait();
    }
    void release() {
        // Turns a second call into a no-op, as when the destructor runs after an explicit release.
        // Counting the latch below zero would be undefined behaviour.
        if (!thread_.joinable()) return;
        release_.count_down();
        thread_.join();
    }
    ~LockHolder() { release(); }

private:
    // The latches come before the thread because members are initialised in this order and the
    // thread uses both as soon as it starts.
    std::latch taken_{1};
    std::latch release_{1};
    std::thread thread_;
};

TEST(LibrarySnapshot, WaitsForTheLockAtMostTwoSeconds) {
    LibrarySandbox sandbox;
    sandbox.make_workspace("blender");
    write_records(sandbox.active_dir(), {make_record("w1")}, stored);
    {
        LockHolder holder;
        EXPECT_EQ(snapshot_lock_wait, std::chrono::seconds(2));
        // A short wait brings out the refusal without spending the two seconds, which are checked
        // only as a constant.
        auto busy = get_local_resource_snapshot(std::chrono::milliseconds(20));
        ASSERT_FALSE(busy);
        EXPECT_EQ(busy.error(), "本地资源缓存正在更新");

        // Released during the wait: the snapshot, without files.
        std::latch waiting(1);
        // The latch only brings the release close to the call below. If the lock is freed before
        // that call begins to wait, the outcome is the same.
        std::thread releaser([&] {
            waiting.wait();
            holder.release();
        });
        waiting.count_down();
        auto snapshot = get_local_resource_snapshot(std::chrono::minutes(5));
        // Joined before the assertion, whose early return would otherwise destroy a thread not yet
        // joined and end the process.
        releaser.join();
        ASSERT_TRUE(snapshot) << snapshot.error();
        EXPECT_TRUE(snapshot->files.empty());
    }
    auto snapshot = get_local_resource_snapshot();
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_TRUE(snapshot->files.empty());
    EXPECT_EQ(vantorel::json::to_value(*snapshot)["files"], nlohmann::json::array());
}

TEST(LibrarySnapshot, RefreshRecordsOneSampleCountingTheKeptRecords) {
    LibrarySandbox sandbox;
    const fs::path workspace = sandbox.make_workspace("blender");
    const fs::path shared = sandbox.make_shared();
    // No row is written for this texture; the refresh has to find it on disk.
    const fs::path texture = shared / "Library" / "贴图" / "Wood" / "oak.png";
    fs::create_directories(texture.parent_path());
    std::ofstream(texture) << "png";
    auto gone = make_record("gone");
    gone.file_path = (workspace / "missing.zip").string();
    write_records(workspace, {gone}, stored);

    // Marks the position in the sample list: if the refresh adds exactly one sample, the marker is
    // second to last.
    preview::record_preview_timing("marker", std::chrono::steady_clock::now(), 0, 0);
    auto snapshot = run_library_refresh();
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_TRUE(snapshot->files.empty());
    const auto samples = read_recent_performance_samples();
    ASSERT_GE(samples.size(), 2u);
    EXPECT_EQ(samples[samples.size() - 2].operation, "marker");
    EXPECT_EQ(samples.back().operation, "local-resource-refresh");
    EXPECT_EQ(samples.back().item_count, 1u);  // the texture; the record whose file is gone was dropped
    EXPECT_EQ(samples.back().total_count, 1u);
    const auto listed = list_local_resource_files();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].file_path, texture.string());

    // A failed refresh answers its message and records nothing.
    preview::record_preview_timing("marker-2", std::chrono::steady_clock::now(), 0, 0);
    // The side files go too, so that no SQLite log of the old database is left beside the text
    // that replaces it.
    for (const char* name : {"library.db", "library.db-wal", "library.db-shm"}) fs::remove(resource_database_path(workspace).parent_path() / name);
    std::ofstream(resource_database_path(workspace), std::ios::binary) << std::string(4096, 'x');
    // Drops what the first refresh left in memory, so that the next one has to read the broken
    // file.
    invalidate_library_caches(workspace);
    auto failed = run_library_refresh();
    ASSERT_FALSE(failed);
    EXPECT_EQ(read_recent_performance_samples().back().operation, "marker-2");
}

// Titles sort by byte value, so 'Z' (0x5A) comes before 'a' (0x61), although the ids would order
// them the other way. The id "both" is in both libraries and is listed once, from the shared one.
TEST(LibraryListing, ByteOrderAndOneRecordPerId) {
    LibrarySandbox sandbox;
    auto zeta = make_record("z", "模型");
    zeta.title = "Zeta chair";
    auto alpha = make_record("a", "模型");
    alpha.title = "alpha chair";
    auto both_workspace = make_record("both", "贴图", "texture");
    both_workspace.title = "workspace copy";
    auto both_shared = both_workspace;
    both_shared.title = "shared copy";
    write_records(sandbox.make_workspace("blender"), {alpha, zeta, both_workspace}, stored);
    write_records(sandbox.make_shared(), {both_shared}, stored);
    const auto listed = list_local_resource_files();
    std::vector<std::string> titles;
    for (const auto& r : listed) titles.push_back(r.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Zeta chair", "alpha chair", "shared copy"}));
}

// Every command through the dispatcher, as the page calls it.
class LibraryQueryCommands : public ::testing::Test {
protected:
    void SetUp() override {
        commands::CommandRegistry registry;
        register_library_query_commands(registry);
        auto dispatcher = commands::Dispatcher::build(std::move(registry));
        ASSERT_TRUE(dispatcher) << dispatcher.error();
        shell_ = platform::headless::HeadlessShell::create(2);
        shell_->set_invoke_handler(commands::make_invoke_handler(*dispatcher));
        sandbox_.make_workspace("blender");
        sandbox_.make_shared();
    }
    // Runs before the members are destroyed, so the sandbox still exists while the shell shuts
    // down.
    void TearDown() override { shell_->shutdown(); }
    // Sends the command under the name "main" and blocks until it is answered. The tests read the
    // text as JSON when ok is true and as a plain message otherwise.
    platform::Answer call(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
        return shell_->invoke("main", command, std::move(args)).wait().answer;
    }
    LibrarySandbox sandbox_;
    std::shared_ptr<platform::headless::HeadlessShell> shell_;
};

TEST_F(LibraryQueryCommands, AnswerThroughTheRunner) {
    auto item = make_record("w1");
    write_records(sandbox_.active_dir(), {item}, stored);
    const nlohmann::json request = {{"request", {{"limit", 5}}}};
    EXPECT_EQ(nlohmann::json::parse(call("query_local_resource_ids", request).text), nlohmann::json::array({"w1"}));
    struct Case {
        const char* command;
        nlohmann::json args;
        const char* key;  // a key the answer holds; none for arrays
    };
    // Only the shape of each answer is checked, so it does not matter which records the refresh
    // leaves for the listing after it.
    for (const auto& c : {Case{"query_local_resources", request, "items"}, Case{"query_local_resource_ids", request, nullptr},
                          Case{"get_local_resource_query_diagnostics", request, "queryPlan"},
                          Case{"get_local_resource_performance_metrics", nlohmann::json::object(), "samples"},
                          Case{"get_local_resource_snapshot", nlohmann::json::object(), "sections"},
                          Case{"refresh_local_resource_snapshot", nlohmann::json::object(), "subcategories"},
                          Case{"list_local_resource_files", nlohmann::json::object(), nullptr}}) {
        const auto answer = call(c.command, c.args);
        ASSERT_TRUE(answer.ok) << c.command << ": " << answer.text;
        const auto value = nlohmann::json::parse(answer.text);
        if (c.key) EXPECT_TRUE(value.contains(c.key)) << c.command << ": " << answer.text;
        else EXPECT_TRUE(value.is_array()) << c.command << ": " << answer.text;
    }

    const auto bad = call("query_local_resources", {{"request", {{"limit", "many"}}}});
    EXPECT_FALSE(bad.ok);
    // Only the prefix is fixed; the text after the last colon is left open.
    EXPECT_TRUE(bad.text.starts_with("invalid args `request` for command `query_local_resources`: ")) << bad.text;
}

}  // namespace
