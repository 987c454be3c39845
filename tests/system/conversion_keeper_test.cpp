#include "system/conversion_keeper.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "system/input_method_guard_fixture.hpp"

namespace {

namespace system = vantorel::system;
namespace platform = vantorel::platform;
using namespace vantorel::test;
using Post = FakeInputMethodPlatform::Post;

constexpr std::string_view switched = "检测到中文输入法，已切换为英文模式。";
constexpr std::string_view keeping_mode = "正在保持 English (United States) 的英文模式。";
constexpr std::string_view keeping_layout = "英文锁定已启用，正在保持 English (United States)。";
constexpr std::string_view waiting = "英文锁定已启用，等待可保持英文模式的前台窗口。";

// Legacy mode, US English and Pinyin installed, the guard enabled with its keeper held at its
// start: the tests run the cycles themselves.
class ConversionKeeper : public InputMethodGuardFixture {
protected:
    void SetUp() override {
        InputMethodGuardFixture::SetUp();
        write_settings(R"({"englishLockMode":"legacy","windowsInputPreferencesApplied":true})");
        install_us_and_pinyin();
    }

    void enable() {
        ASSERT_TRUE(system::enable_input_method_guard(*shell_).enabled);
        emitted_ = statuses().size();
    }

    std::map<std::uint32_t, system::WindowInputRecord> records() {
        auto lock = system::input_method_guard_runtime().lock();
        return lock ? (*lock)->windows : std::map<std::uint32_t, system::WindowInputRecord>{};
    }
    static std::string message() { return system::current_input_method_guard_status().message; }
    // The keeper never emits.
    void expect_nothing_emitted() const { EXPECT_EQ(statuses().size(), emitted_); }

    std::size_t emitted_ = 0;
};

bool same_record(const system::WindowInputRecord& a, const system::WindowInputRecord& b) {
    return a.window == b.window && a.keyboard_layout == b.keyboard_layout && a.conversion_mode == b.conversion_mode &&
           a.sentence_mode == b.sentence_mode;
}

TEST_F(ConversionKeeper, AChineseInputMethodIsSetAlphanumericAndItsThreadRecordedOnce) {
    // Two windows of thread 7, both with a Pinyin context in native mode.
    platform_->windows[0x100].modes = platform::InputContextModes{0x9, 3};
    platform_->windows[0x101] = {7, platform::InputContextModes{0x1, 0}};
    enable();

    system::run_keeper_cycle(*shell_);
    EXPECT_EQ(message(), switched);
    ASSERT_EQ(platform_->modes_set.size(), 1u);
    EXPECT_EQ(platform_->modes_set[0].first, 0x100u);
    EXPECT_EQ(platform_->modes_set[0].second.conversion, 0u);
    EXPECT_EQ(platform_->modes_set[0].second.sentence, 0u);

    // Again, then the other window of the thread, then the first one back in native mode.
    system::run_keeper_cycle(*shell_);
    platform_->set_foreground(0x101, 7, 1, pinyin_layout);
    system::run_keeper_cycle(*shell_);
    platform_->set_foreground(0x100, 7, 1, pinyin_layout);
    platform_->windows[0x100].modes = platform::InputContextModes{0x1, 0};
    system::run_keeper_cycle(*shell_);

    const auto recorded = records();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_TRUE(same_record(recorded.at(7), {0x100, pinyin_layout, 0x9, 3}));
    EXPECT_EQ(platform_->modes_set.size(), 3u);  // the second cycle found it alphanumeric already
    const auto status = system::current_input_method_guard_status();
    EXPECT_TRUE(status.enabled);
    EXPECT_EQ(status.current_mode, "other");
    EXPECT_FALSE(status.restored);
    expect_nothing_emitted();

    // A legacy pause puts the first state back.
    const auto paused = system::pause_input_method_guard(*shell_, system::GuardPauseOrigin::Interactive);
    EXPECT_EQ(paused.message, "英文锁定已暂停\n已恢复启用前的中英文模式\n每次启用都重新记录");
    ASSERT_EQ(platform_->modes_set.size(), 4u);
    EXPECT_EQ(platform_->modes_set[3].first, 0x100u);
    EXPECT_EQ(platform_->modes_set[3].second.conversion, 0x9u);
    EXPECT_EQ(platform_->modes_set[3].second.sentence, 3u);
}

TEST_F(ConversionKeeper, OneCycleOutcomes) {
    struct Case {
        const char* what;
        std::optional<platform::InputContextModes> modes;  // none: no input context
        bool modes_unreadable;
        bool accepts_posts;
        std::uint64_t layout;  // of the foreground window
        std::string_view message;
        std::optional<system::WindowInputRecord> record;
        std::vector<Post> posts;
    };
    const Case cases[] = {
        {"alphanumeric already", platform::InputContextModes{0x10, 0}, false, true, pinyin_layout, keeping_mode, std::nullopt, {}},
        {"full-shape", platform::InputContextModes{0x8, 0}, false, true, pinyin_layout, switched,
         system::WindowInputRecord{0x100, pinyin_layout, 0x8, 0}, {}},
        {"modes unreadable", platform::InputContextModes{0, 0}, true, true, pinyin_layout, switched,
         system::WindowInputRecord{0x100, pinyin_layout, 1, 0}, {}},
        {"English layout", platform::InputContextModes{0x1, 0}, false, true, us_layout, keeping_layout, std::nullopt, {}},
        {"no context", std::nullopt, false, true, pinyin_layout, switched, system::WindowInputRecord{0x100, pinyin_layout, 1, 0},
         {{0x100, 0, us_layout}}},
        {"no context, post refused", std::nullopt, false, false, pinyin_layout, keeping_mode,
         system::WindowInputRecord{0x100, pinyin_layout, 1, 0}, {}},
    };
    for (const Case& c : cases) {
        platform_->set_foreground(0x100, 7, 1, c.layout);
        platform_->windows[0x100] = {7, c.modes, c.accepts_posts, c.modes_unreadable};
        platform_->posts.clear();
        enable();
        system::run_keeper_cycle(*shell_);
        EXPECT_EQ(message(), c.message) << c.what;
        const auto recorded = records();
        EXPECT_EQ(recorded.size(), c.record ? 1u : 0u) << c.what;
        if (c.record && recorded.contains(7)) {
            EXPECT_TRUE(same_record(recorded.at(7), *c.record)) << c.what;
        }
        EXPECT_EQ(platform_->posts, c.posts) << c.what;
        expect_nothing_emitted();
        (void)system::pause_input_method_guard(*shell_, system::GuardPauseOrigin::Interactive);
    }
}

TEST_F(ConversionKeeper, AThreadMetAgainWithoutAContextIsAskedThroughItsWindowsToo) {
    platform_->thread_window_counts[7] = 12;
    enable();
    system::run_keeper_cycle(*shell_);
    EXPECT_EQ(platform_->posts, (std::vector<Post>{{0x100, 0, us_layout}}));
    system::run_keeper_cycle(*shell_);
    EXPECT_EQ(platform_->posts, (std::vector<Post>{{0x100, 0, us_layout}, {0x100, 0, us_layout}, {0, 7, us_layout}}));
    EXPECT_EQ(message(), switched);
    EXPECT_EQ(records().size(), 1u);
}

TEST_F(ConversionKeeper, WithoutAForegroundWindowTheWaitingStatusIsStoredNotEmitted) {
    enable();
    platform_->foreground_window.reset();
    system::run_keeper_cycle(*shell_);
    const auto status = system::current_input_method_guard_status();
    EXPECT_EQ(status.message, waiting);
    EXPECT_EQ(status.current_mode, "idle");
    EXPECT_EQ(status.active_app, "");
    EXPECT_TRUE(status.enabled);
    ASSERT_TRUE(status.target_input_method);
    EXPECT_EQ(status.target_input_method->id, us_id);
    EXPECT_EQ(status.lock_session_id, 1u);
    EXPECT_TRUE(records().empty());
    expect_nothing_emitted();
}

TEST_F(ConversionKeeper, WithoutATargetTheGuardPausesItself) {
    enable();
    if (auto lock = system::input_method_guard_runtime().lock()) (*lock)->target.reset();
    system::run_keeper_cycle(*shell_);
    EXPECT_FALSE(system::english_lock_enabled().load());
    ASSERT_EQ(statuses().size(), emitted_ + 1);
    EXPECT_EQ(statuses().back()["message"], "英文锁定已暂停\n已恢复启用前的中英文模式。");
}

TEST_F(ConversionKeeper, ACycleStraddlingAPauseAndANewEnableChangesNothing) {
    platform_->windows[0x100].modes = platform::InputContextModes{0x1, 0};
    enable();
    platform_->on_next_foreground_query = [&] {
        (void)system::pause_input_method_guard(*shell_, system::GuardPauseOrigin::Interactive);
        (void)system::enable_input_method_guard(*shell_);
    };
    system::run_keeper_cycle(*shell_);
    EXPECT_TRUE(platform_->modes_set.empty());
    EXPECT_TRUE(records().empty());
    const auto status = system::current_input_method_guard_status();
    EXPECT_EQ(status.lock_session_id, 2u);
    EXPECT_EQ(status.message, "英文锁定已启用，中文输入法将保持英文模式。");
}

// A keeper clock that records which thread runs each cycle and sleeps only briefly; the
// finishing keeper can run an action (an enable racing with it).
class RecordingClock {
public:
    system::ConversionKeeperClock clock(std::function<void()> on_first_finish) {
        return {[this](std::chrono::milliseconds) { cycle(); }, [this] { count(started_); },
                [this, action = std::move(on_first_finish)] {
                    if (count(finished_) == 1 && action) action();
                },
                [this] { count(stopped_); }};
    }
    // Waits (bounded) until `n` cycles ran on threads other than `not_on`.
    bool wait_for_cycles(int n, std::thread::id not_on = {}) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, vantorel::test::patience, [&] {
            return std::count_if(cycles_.begin(), cycles_.end(), [&](auto id) { return id != not_on; }) >= n;
        });
    }
    bool wait_for_stops(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, vantorel::test::patience, [&] { return stopped_ >= n; });
    }
    std::vector<std::thread::id> cycles() {
        const std::scoped_lock lock(mutex_);
        return cycles_;
    }
    int started() {
        const std::scoped_lock lock(mutex_);
        return started_;
    }
    int stopped() {
        const std::scoped_lock lock(mutex_);
        return stopped_;
    }

private:
    void cycle() {
        std::unique_lock lock(mutex_);
        cycles_.push_back(std::this_thread::get_id());
        changed_.notify_all();
        // A short period instead of 120 ms; nothing waits on its length.
        changed_.wait_for(lock, std::chrono::milliseconds(2));
    }
    // Notifies under the lock: the test may end and destroy this clock as soon as a wait sees
    // the count, while a keeper thread would otherwise still be inside notify_all.
    int count(int& counter) {
        const std::scoped_lock lock(mutex_);
        const int value = ++counter;
        changed_.notify_all();
        return value;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::thread::id> cycles_;
    int started_ = 0;
    int finished_ = 0;
    int stopped_ = 0;
};

TEST_F(ConversionKeeper, AnEnableWhileTheKeeperFinishesLeavesExactlyOneKeeperRunning) {
    // An English foreground window: the cycles only read the fake while the test pauses and enables.
    platform_->set_foreground(0x100, 7, 1, us_layout);
    RecordingClock recorder;
    system::set_conversion_keeper_clock(recorder.clock([&] {
        // The old keeper left its loop but still counts as running: this enable cannot start one.
        EXPECT_TRUE(system::enable_input_method_guard(*shell_).enabled);
        EXPECT_TRUE(system::conversion_keeper_running().load());
    }));
    enable();
    ASSERT_TRUE(recorder.wait_for_cycles(1));
    const std::thread::id first = recorder.cycles().front();

    (void)system::pause_input_method_guard(*shell_, system::GuardPauseOrigin::Interactive);
    ASSERT_TRUE(recorder.wait_for_stops(1));
    // The old keeper started a new one, which keeps running.
    ASSERT_TRUE(recorder.wait_for_cycles(3, first));
    EXPECT_EQ(recorder.started(), 2);
    EXPECT_EQ(recorder.stopped(), 1);
    EXPECT_TRUE(system::conversion_keeper_running().load());
    EXPECT_TRUE(system::english_lock_enabled().load());
    std::set<std::thread::id> later;
    for (const auto id : recorder.cycles()) {
        if (id != first) later.insert(id);
    }
    EXPECT_EQ(later.size(), 1u);
    EXPECT_EQ(message(), keeping_layout);

    (void)system::pause_input_method_guard(*shell_, system::GuardPauseOrigin::Interactive);
    EXPECT_TRUE(recorder.wait_for_stops(2));
    EXPECT_FALSE(system::conversion_keeper_running().load());
}

}  // namespace
