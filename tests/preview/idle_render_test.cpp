/*
 * Runs the idle render watcher on the test's own thread against a fake clock and checks when it
 * starts a queue run. The fixture replaces waiting, sampling, starting and showing the window with
 * functions that record into its members, while the queue itself is a real file in a sandbox.
 * run() raises the check limit and enters the watcher, which returns once the fake wait reports
 * false. Clock, check count and recorded starts carry over between runs within one test, so later
 * runs compare against a noted time or cleared lists. The last test swaps in the real start
 * function.
 */
#include "preview/idle_render.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dcc/blender_installations.hpp"
#include "platform/headless/headless_shell.hpp"
#include "preview/files/preview_states.hpp"
#include "preview/files/render_queue_store.hpp"
#include "preview/render_queue_runner.hpp"
#include "preview/render_queue_start.hpp"
#include "preview/render_signals.hpp"
#include "support/held_queue_lock.hpp"
#include "support/library_sandbox.hpp"
#include "support/render_queue_items.hpp"
#include "support/render_run_wait.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;
using std::chrono::seconds;
using test::queue_item;
using test::queue_of;

// The defaults sit exactly on the idle side of the limits: CPU 8.0 and 180 seconds still count as
// idle, while 8.1 or 179 do not. The arguments are ordered by how often tests change them, not as
// in the snapshot.
SystemIdleSnapshot idle_sample(double cpu = 8.0, std::uint64_t idle_seconds = 180, double gpu = 0.0,
                               bool gpu_available = false) {
    return {idle_seconds, cpu, gpu, gpu_available};
}

// The watcher on a fake clock: every wait advances it by the wait's length, and the watcher stops
// after the given number of checks.
class IdleRenderWatcher : public ::testing::Test {
protected:
    // Leaves every test with the watcher switched on and one pending item in the blender queue, so
    // an idle run can start unless the test changes something.
    IdleRenderWatcher() {
        sandbox_.make_workspace("blender");
        sandbox_.make_workspace("max");
        state_->enabled = true;
        write_queue(queue_of({queue_item("a", "pending", "texture")}));
    }
    ~IdleRenderWatcher() override { shell_->shutdown(); }

    static void write_queue(const ResourceRenderQueueStore& store, std::string_view workspace = "blender") {
        const auto path = preview::render_queue_path_for_workspace(workspace).value();
        fs::create_directories(path.parent_path());
        ASSERT_TRUE(preview::save_render_queue_store(test::queue_lock(), path, store).has_value());
    }

    preview::IdleRenderServices services() {
        preview::IdleRenderServices s;
        s.wait = [this](std::stop_token, std::chrono::milliseconds duration) {
            // The limit is checked before the clock moves, so n checks advance the time by exactly
            // n waits.
            if (checks_ == limit_) return false;
            now_ += duration;
            ++checks_;
            // Runs after the clock has moved but before the watcher looks at the queue, so a file
            // changed here is seen by this same check.
            if (before_check_) before_check_(checks_);
            return true;
        };
        s.sample = [this] {
            sampled_at_.push_back(now_);
            const auto sample = samples_.empty() ? idle_sample() : samples_.front();
            // Samples are used up from the front, but the last one stays and repeats. An empty
            // list means idle every time.
            if (samples_.size() > 1) samples_.erase(samples_.begin());
            return sample;
        };
        s.start = [this](platform::AppHandle&, std::string_view workspace,
                         const ResourceRenderOptions& options) -> std::expected<ResourceRenderQueueStore, std::string> {
            // Recorded before the outcome is decided, so failed attempts appear in starts_ too.
            starts_.push_back({now_, std::string(workspace), options});
            if (!start_succeeds_) return std::unexpected(std::string("未检测到可用于渲染的 Blender。"));
            return ResourceRenderQueueStore{};
        };
        s.show_main_window = [this](platform::AppHandle&) { ++shown_; };
        return s;
    }
    // Runs `checks` checks.
    void run(int checks, std::optional<preview::IdleRenderServices> given = std::nullopt) {
        // Added to, not set, because checks_ is not reset between runs.
        limit_ += checks;
        preview::idle_render_watcher(shell_, state_, {}, given ? std::move(*given) : services());
    }

    struct Start {
        std::chrono::milliseconds at;
        std::string workspace;
        ResourceRenderOptions options;
    };

    test::LibrarySandbox sandbox_{"blender"};
    std::shared_ptr<platform::headless::HeadlessShell> shell_ = platform::headless::HeadlessShell::create(1);
    std::shared_ptr<preview::IdleRenderState> state_ = std::make_shared<preview::IdleRenderState>();
    std::chrono::milliseconds now_{0};
    int checks_ = 0;
    int limit_ = 0;
    std::vector<SystemIdleSnapshot> samples_;
    std::vector<std::chrono::milliseconds> sampled_at_;
    std::vector<Start> starts_;
    bool start_succeeds_ = true;
    int shown_ = 0;
    std::function<void(int)> before_check_;
};

TEST_F(IdleRenderWatcher, SwitchedOffItSamplesAndStartsNothing) {
    state_->enabled = false;
    run(10);
    EXPECT_TRUE(sampled_at_.empty());
    EXPECT_TRUE(starts_.empty());
    // The watcher keeps waiting while switched off instead of returning early.
    EXPECT_EQ(checks_, 10);
}

TEST_F(IdleRenderWatcher, TheThirdIdleCheckStartsAnIdleRunWithTheStoredOptions) {
    auto stored = queue_of({queue_item("a", "pending", "texture")});
    stored.options.resolution = 2048;
    stored.options.engine = "cycles";
    write_queue(stored);
    run(3);
    ASSERT_EQ(starts_.size(), 1u);
    ASSERT_EQ(sampled_at_.size(), 3u);
    // Checks come every 5 seconds, so the third falls at 15, ten seconds after the first sample.
    EXPECT_EQ(starts_[0].at, seconds(15));
    EXPECT_EQ(starts_[0].at - sampled_at_[0], seconds(10));
    EXPECT_EQ(starts_[0].workspace, "blender");
    // The test does not set idle_mode itself; the other options have to come from the stored
    // queue.
    EXPECT_TRUE(starts_[0].options.idle_mode);
    EXPECT_EQ(starts_[0].options.resolution, 2048u);
    EXPECT_EQ(starts_[0].options.engine, "cycles");
    EXPECT_EQ(shown_, 1);
}

TEST_F(IdleRenderWatcher, SamplesThatAreNotIdleRestartTheCount) {
    const struct {
        const char* label;
        SystemIdleSnapshot busy;
    } cases[] = {
        {"CPU 8.1", idle_sample(8.1)},
        {"179 s without input", idle_sample(8.0, 179)},
        {"a readable GPU at 5.1", idle_sample(1.0, 600, 5.1, true)},
    };
    for (const auto& c : cases) {
        starts_.clear();
        // The clock runs on across the cases, so the start is measured from here.
        const auto began = now_;
        // Two idle samples, then a busy one at 15 seconds. The last sample repeats, giving idle
        // checks at 20, 25 and 30, so the start comes at 30 seconds.
        samples_ = {idle_sample(), idle_sample(), c.busy, idle_sample()};
        run(6);
        ASSERT_EQ(starts_.size(), 1u) << c.label;
        EXPECT_EQ(starts_[0].at - began, seconds(30)) << c.label;
    }
    // An unreadable GPU load is not looked at.
    starts_.clear();
    samples_ = {idle_sample(8.0, 180, 99.0, false)};
    run(3);
    EXPECT_EQ(starts_.size(), 1u);
}

TEST_F(IdleRenderWatcher, QueuesThatCannotStartAreNotSampled) {
    // A run of a live program (this test's parent stands in for it).
    auto running = queue_of({queue_item("a", "pending", "texture")}, true);
    test::own_by_a_live_process(running);
    const struct {
        const char* label;
        ResourceRenderQueueStore store;
    } cases[] = {
        {"running", running},
        {"only finished items", queue_of({queue_item("a", "completed"), queue_item("b", "failed")})},
        {"empty", queue_of({})},
    };
    for (const auto& c : cases) {
        write_queue(c.store);
        // Six checks are twice what a startable queue would need.
        run(6);
        EXPECT_TRUE(sampled_at_.empty()) << c.label;
        EXPECT_TRUE(starts_.empty()) << c.label;
    }
    // A paused queue with pending items starts like any other.
    sandbox_.set_active_workspace("max");
    auto paused = queue_of({queue_item("a", "pending", "hdr")});
    paused.paused = true;
    write_queue(paused, "max");
    run(3);
    ASSERT_EQ(starts_.size(), 1u);
    EXPECT_EQ(starts_[0].workspace, "max");
}

TEST_F(IdleRenderWatcher, AFailedStartShowsNothingAndWaitsForThreeNewIdleSamples) {
    start_succeeds_ = false;
    run(6);
    ASSERT_EQ(starts_.size(), 2u);
    EXPECT_EQ(starts_[0].at, seconds(15));
    // The failure at 15 seconds clears the count. Without that, the next attempt would already
    // come at 20.
    EXPECT_EQ(starts_[1].at, seconds(30));
    EXPECT_EQ(shown_, 0);
}

TEST_F(IdleRenderWatcher, AnUnreadableQueueIsPrintedAndRestartsTheCount) {
    const auto path = preview::render_queue_path_for_workspace("blender").value();
    // The file is broken for the third check only. The fourth finds it repaired, and checks four
    // to six make up the new count, ending at 30 seconds.
    before_check_ = [&](int check) {
        if (check == 3) test::ConfigSandbox::write(path, "{ not json");
        if (check == 4) write_queue(queue_of({queue_item("a", "pending", "texture")}));
    };
    testing::internal::CaptureStderr();
    run(6);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(printed.empty());
    EXPECT_TRUE(printed.ends_with("\n"));
    ASSERT_EQ(starts_.size(), 1u);
    EXPECT_EQ(starts_[0].at, seconds(30));
}

TEST_F(IdleRenderWatcher, ARealStartRecordsAnIdleRun) {
    // Empty search places keep Blender installations on the test machine from influencing the run.
    dcc::set_blender_search_places(dcc::BlenderSearchPlaces{});
    (void)dcc::cached_blender_installations(true);
    std::optional<bool> idle_mode_in_file;
    // Stands in for the actual rendering and has to outlive the run, since its function refers to
    // the local variable above.
    preview::ScopedRenderQueueWork work({
        .max_cycle = {},
        .render_item = {},
        .image_batch = [&](ResourceRenderQueueStore& store, std::span<const std::string>,
                           const preview::ImagePreviewRun&) -> std::expected<bool, std::string> {
            // Read from the file while the run is under way, so it shows what the start had
            // stored.
            idle_mode_in_file = preview::load_workspace_render_queue("blender").value().idle_mode;
            for (auto& item : store.items) item.status = "completed";
            return false;
        },
    });
    auto real = services();
    real.start = preview::start_render_queue_run;
    run(3, std::move(real));
    // The run must have ended before the captured value is read and the replacement goes out of
    // scope.
    ASSERT_TRUE(test::wait_for_render_run_end());
    EXPECT_EQ(shown_, 1);
    ASSERT_TRUE(idle_mode_in_file.has_value());
    EXPECT_TRUE(*idle_mode_in_file);
    // Puts the default search places back for tests that follow in the same process.
    dcc::set_blender_search_places(std::nullopt);
}

}  // namespace
