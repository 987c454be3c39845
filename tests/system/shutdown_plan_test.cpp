#include "system/shutdown_plan.hpp"

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "preview/idle_render.hpp"
#include "records/json_codec.hpp"
#include "support/command_runner.hpp"
#include "support/fake_login1.hpp"
#include "support/private_dbus.hpp"
#include "support/scratch_dir.hpp"
#include "system/performance_snapshot.hpp"
#include "system/register_commands.hpp"

namespace {

namespace system = vantorel::system;
namespace platform = vantorel::platform;
using nlohmann::json;
using Call = platform::RecordingShutdownScheduler::Call;
using Kind = Call::Kind;

constexpr std::uint64_t start_time = 1'700'000'000;

class ShutdownPlans : public ::testing::Test {
protected:
    void SetUp() override {
        state_->scheduler = scheduler_;
        state_->sample_render_activity = [this] {
            ++samples_;
            if (during_sample_) during_sample_();
            return activity_;
        };
        state_->unix_seconds = [this] { return now_; };
        ASSERT_TRUE(runner_.shell()->states().manage(state_));
    }
    void TearDown() override { runner_.shell()->shutdown(); }

    platform::Answer call(const std::string& command, json args = json::object()) const {
        return runner_.call(command, std::move(args));
    }
    json plan_of(const platform::Answer& answer) const {
        EXPECT_TRUE(answer.ok) << answer.text;
        return answer.ok ? json::parse(answer.text) : json();
    }
    // The payloads of every shutdown-plan-changed so far, in order.
    std::vector<std::string> plan_events() const {
        std::vector<std::string> payloads;
        for (const auto& e : runner_.shell()->events())
            if (e.name == system::shutdown_plan_changed_event) payloads.push_back(e.payload);
        return payloads;
    }
    vantorel::ShutdownPlan live_plan() const { return **state_->plan->lock(); }
    void round() {
        system::shutdown_plan_round(*runner_.shell(), *state_, [this](platform::AppHandle&) { ++windows_shown_; });
    }
    // A pending timed plan, made through the command.
    void schedule_timed(std::uint64_t delay = 600) {
        ASSERT_TRUE(call("schedule_system_shutdown", {{"delaySeconds", delay}, {"mode", "scheduled"}}).ok);
    }
    void arm(const std::string& condition) {
        ASSERT_TRUE(call("arm_render_shutdown", {{"condition", condition}}).ok);
    }

    std::shared_ptr<platform::RecordingShutdownScheduler> scheduler_ =
        std::make_shared<platform::RecordingShutdownScheduler>();
    std::shared_ptr<system::ShutdownManagerState> state_ = std::make_shared<system::ShutdownManagerState>();
    vantorel::SystemPerformanceSnapshot activity_;
    std::function<void()> during_sample_;
    int samples_ = 0;
    int windows_shown_ = 0;
    std::uint64_t now_ = start_time;
    vantorel::test::CommandRunner runner_{system::register_commands};
};

TEST_F(ShutdownPlans, EmptyPlanAtStart) {
    EXPECT_EQ(call("get_shutdown_plan").text,
              R"({"active":false,"mode":"","condition":"","targetAt":0,"createdAt":0,"message":""})");
    state_->plan->poison_for_test();
    EXPECT_EQ(call("get_shutdown_plan"), platform::Answer::failure("关机计划状态不可用"));
}

TEST_F(ShutdownPlans, DelayIsCheckedBeforeTheModeAndModesAreExact) {
    const struct {
        json delay;
        const char* mode;
        const char* failure;  // nullptr: accepted
    } cases[] = {
        {59, "scheduled", "关机时间需要在 1 分钟到 30 天之间"},
        {2'592'001, "countdown", "关机时间需要在 1 分钟到 30 天之间"},
        {59, "bogus", "关机时间需要在 1 分钟到 30 天之间"},
        {0, "Countdown", "关机时间需要在 1 分钟到 30 天之间"},
        {60, "Countdown", "不支持的关机计划类型"},
        {60, "Scheduled", "不支持的关机计划类型"},
        {60, "", "不支持的关机计划类型"},
        {60, "countdown", nullptr},
        {2'592'000, "scheduled", nullptr},
    };
    std::size_t accepted = 0;
    for (const auto& c : cases) {
        const auto answer = call("schedule_system_shutdown", {{"delaySeconds", c.delay}, {"mode", c.mode}});
        if (c.failure) {
            EXPECT_EQ(answer, platform::Answer::failure(c.failure)) << c.delay << " " << c.mode;
        } else {
            EXPECT_TRUE(answer.ok) << c.delay << " " << c.mode << ": " << answer.text;
            ++accepted;
        }
    }
    // Only accepted plans reached the scheduler (and the second one aborted the first's shutdown).
    EXPECT_EQ(scheduler_->calls(), (std::vector<Call>{{Kind::schedule, 60, "Vantorel Manager 设置的关机计划"},
                                                      {Kind::abort, 0, ""},
                                                      {Kind::schedule, 2'592'000, "Vantorel Manager 设置的关机计划"}}));
    EXPECT_EQ(plan_events().size(), accepted);
}

TEST_F(ShutdownPlans, ScheduledAndCountdownPlans) {
    const auto countdown = call("schedule_system_shutdown", {{"delaySeconds", 90}, {"mode", "countdown"}});
    EXPECT_EQ(countdown.text, R"({"active":true,"mode":"countdown","condition":"","targetAt":1700000090,)"
                              R"("createdAt":1700000000,"message":"已开始关机倒计时"})");
    now_ += 5;
    const auto scheduled = call("schedule_system_shutdown", {{"delaySeconds", 3600}, {"mode", "scheduled"}});
    EXPECT_EQ(scheduled.text, R"({"active":true,"mode":"scheduled","condition":"","targetAt":1700003605,)"
                              R"("createdAt":1700000005,"message":"已设置定时关机"})");
    // One event per change, each the plan's six keys in order.
    EXPECT_EQ(plan_events(), (std::vector<std::string>{countdown.text, scheduled.text}));
    EXPECT_EQ(call("get_shutdown_plan").text, scheduled.text);
}

TEST_F(ShutdownPlans, FailedAbortLeavesThePlanAndEmitsNothing) {
    schedule_timed();
    const auto before = call("get_shutdown_plan").text;
    for (const char* command : {"schedule_system_shutdown", "cancel_system_shutdown", "arm_render_shutdown"}) {
        scheduler_->answer_next_abort(std::unexpected(std::string("拒绝")));
        activity_.preview_rendering = true;
        const json args = std::string(command) == "schedule_system_shutdown" ? json{{"delaySeconds", 60}, {"mode", "countdown"}}
                          : std::string(command) == "arm_render_shutdown"  ? json{{"condition", "preview"}}
                                                                           : json::object();
        EXPECT_EQ(call(command, args), platform::Answer::failure("拒绝")) << command;
    }
    EXPECT_EQ(call("get_shutdown_plan").text, before);
    EXPECT_EQ(plan_events().size(), 1u);
    // No new shutdown was asked for after a failed abort.
    EXPECT_EQ(scheduler_->calls().size(), 4u);
}

TEST_F(ShutdownPlans, CancelFindingNothingPendingKeepsThePlanButANewPlanReplacesIt) {
    schedule_timed();
    const auto before = call("get_shutdown_plan").text;
    // The pending shutdown was called off outside the program: the cancel is refused.
    scheduler_->answer_next_abort(platform::ShutdownAbort::nothing_pending);
    EXPECT_EQ(call("cancel_system_shutdown"), platform::Answer::failure("Windows 拒绝取消关机任务"));
    EXPECT_EQ(call("get_shutdown_plan").text, before);
    EXPECT_EQ(plan_events().size(), 1u);
    // A new plan over it needs no pending shutdown to abort.
    scheduler_->answer_next_abort(platform::ShutdownAbort::nothing_pending);
    EXPECT_EQ(plan_of(call("schedule_system_shutdown", {{"delaySeconds", 120}, {"mode", "countdown"}}))["mode"], "countdown");
}

// The real scheduler against a stand-in logind on a private bus standing in for the system bus.
TEST_F(ShutdownPlans, PlansReachLogindAtTheExactSecondAndFallBackToWholeMinutes) {
    vantorel::test::ScratchDir dir;
    const auto program = dir.write("shutdown", "#!/bin/sh\nprintf '%s ' \"$@\" >> '" + (dir / "args").string() + "'\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    platform::SystemShutdownSettings settings;
    settings.program = program;
    settings.scheduled_marker = dir / "scheduled";
    settings.refuse_in_test_run = false;
    state_->scheduler = std::make_shared<platform::SystemShutdownScheduler>(settings);
    {
        vantorel::test::PrivateBus bus;
        vantorel::test::FakeLogin1 login1(bus.address());
        const vantorel::test::ScopedSystemBus system_bus(bus.address());
        const auto wall_before = static_cast<std::uint64_t>(std::time(nullptr));
        EXPECT_EQ(plan_of(call("schedule_system_shutdown", {{"delaySeconds", 90}, {"mode", "countdown"}}))["targetAt"],
                  start_time + 90);
        const auto wall_after = static_cast<std::uint64_t>(std::time(nullptr));
        EXPECT_GE(login1.scheduled_usec(), (wall_before + 90) * 1'000'000);
        EXPECT_LE(login1.scheduled_usec(), (wall_after + 91) * 1'000'000);
        EXPECT_EQ(plan_of(call("cancel_system_shutdown"))["active"], false);
        EXPECT_EQ(login1.methods(), (std::vector<std::string>{"ScheduleShutdown", "CancelScheduledShutdown"}));
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "args"));
    // Without logind the command runs, in whole minutes, and the plan shows the rounded time.
    settings.system_bus_address = "unix:path=" + (dir / "no-system-bus").string();
    state_->scheduler = std::make_shared<platform::SystemShutdownScheduler>(settings);
    EXPECT_EQ(plan_of(call("schedule_system_shutdown", {{"delaySeconds", 90}, {"mode", "scheduled"}}))["targetAt"],
              start_time + 120);
}

TEST_F(ShutdownPlans, NothingPendingAtLogindKeepsThePlan) {
    vantorel::test::ScratchDir dir;
    platform::SystemShutdownSettings settings;
    settings.program = dir / "no-shutdown-command";
    settings.refuse_in_test_run = false;
    state_->scheduler = std::make_shared<platform::SystemShutdownScheduler>(settings);
    vantorel::test::PrivateBus bus;
    const vantorel::test::ScopedSystemBus system_bus(bus.address());
    vantorel::test::FakeLogin1 login1(bus.address());
    schedule_timed(90);
    ASSERT_TRUE(login1.pending());
    // Someone else called it off meanwhile (as `shutdown -c` would).
    ASSERT_EQ(platform::SystemShutdownScheduler(settings).abort(), platform::ShutdownAbort::aborted);
    const auto before = call("get_shutdown_plan").text;
    EXPECT_EQ(call("cancel_system_shutdown"), platform::Answer::failure("Windows 拒绝取消关机任务"));
    EXPECT_EQ(call("get_shutdown_plan").text, before);
}

// A Blender render on the GPU alone keeps the render plan waiting: the machine counts as busy by
// its GPU load, so Blender counts as rendering.
TEST_F(ShutdownPlans, RenderPlanWaitsWhileOnlyTheGpuIsBusy) {
    vantorel::SystemIdleSnapshot activity{0, 3.0, 97.0, true};
    system::PerformanceSources sources;
    sources.sample_activity = [&activity] { return activity; };
    sources.memory = [] { return system::MemoryUsage{}; };
    sources.hardware_names = [] { return system::HardwareNames{}; };
    sources.process_running = [](std::string_view name) { return name == "blender"; };
    sources.live_max_status = [](bool) { return std::optional<vantorel::MaxBridgeRuntimeStatus>(); };
    sources.render_queue_running = []() -> std::expected<bool, std::string> { return false; };
    sources.preview_worker_rendering = [] { return false; };
    sources.probe_blender = [] { return vantorel::dcc::BridgeRenderState::unknown; };
    sources.unix_seconds = [] { return start_time; };
    state_->sample_render_activity = [&sources] { return system::collect_system_performance_snapshot(sources); };

    arm("blender");
    for (int i = 0; i < 5; ++i) round();
    EXPECT_EQ(live_plan().mode, "render");
    EXPECT_TRUE(scheduler_->calls().empty());
    activity.gpu_percent = 2.0;
    round();
    round();
    EXPECT_EQ(live_plan().mode, "render-complete");
    EXPECT_EQ(scheduler_->calls().size(), 1u);
}

TEST_F(ShutdownPlans, ScheduleFailureAfterAnAbortResetsToTheEmptyPlan) {
    // Without a pending plan a failure changes nothing.
    scheduler_->answer_next_schedule(std::unexpected(std::string("不行")));
    EXPECT_EQ(call("schedule_system_shutdown", {{"delaySeconds", 60}, {"mode", "countdown"}}), platform::Answer::failure("不行"));
    EXPECT_TRUE(plan_events().empty());

    schedule_timed();
    scheduler_->answer_next_schedule(std::unexpected(std::string("不行")));
    EXPECT_EQ(call("schedule_system_shutdown", {{"delaySeconds", 60}, {"mode", "countdown"}}), platform::Answer::failure("不行"));
    const auto empty = R"({"active":false,"mode":"","condition":"","targetAt":0,"createdAt":0,"message":""})";
    EXPECT_EQ(call("get_shutdown_plan").text, empty);
    EXPECT_EQ(call("cancel_system_shutdown").text, empty);
    const auto events = plan_events();
    ASSERT_EQ(events.size(), 3u);  // scheduled, reset, cancelled
    EXPECT_EQ(events[1], empty);
    // The empty plan has nothing to abort.
    EXPECT_EQ(scheduler_->calls().back().kind, Kind::schedule);
}

TEST_F(ShutdownPlans, ArmingNeedsARunningRenderOfAKnownCondition) {
    EXPECT_EQ(call("arm_render_shutdown", {{"condition", "other"}}), platform::Answer::failure("不支持的渲染关机条件"));
    EXPECT_EQ(call("arm_render_shutdown", {{"condition", "Blender"}}), platform::Answer::failure("不支持的渲染关机条件"));
    EXPECT_EQ(samples_, 0);
    activity_.max_rendering = true;
    activity_.preview_rendering = true;
    EXPECT_EQ(call("arm_render_shutdown", {{"condition", "blender"}}),
              platform::Answer::failure("未检测到Blender 渲染正在执行，不能设置完成后关机"));
    EXPECT_TRUE(plan_events().empty());

    const struct {
        const char* condition;
        const char* message;
    } armed[] = {{"max", "等待3ds Max 渲染完成"}, {"preview", "等待软件预览图渲染完成"}};
    for (const auto& c : armed) {
        const json plan = plan_of(call("arm_render_shutdown", {{"condition", c.condition}}));
        EXPECT_EQ(plan.dump(), json({{"active", true}, {"mode", "render"}, {"condition", c.condition}, {"targetAt", 0},
                                     {"createdAt", start_time}, {"message", c.message}})
                                   .dump());
    }
    // Replacing an armed plan (no shutdown pending) aborts nothing.
    EXPECT_TRUE(scheduler_->calls().empty());
}

TEST_F(ShutdownPlans, ArmingOverATimedPlanAbortsItsShutdownFirst) {
    schedule_timed();
    activity_.blender_rendering = true;
    arm("blender");
    EXPECT_EQ(scheduler_->calls().back(), (Call{Kind::abort, 0, ""}));
}

TEST_F(ShutdownPlans, CancellingAnArmedRenderPlanRunsNothing) {
    activity_.blender_rendering = true;
    arm("blender");
    EXPECT_EQ(plan_of(call("cancel_system_shutdown"))["active"], false);
    EXPECT_TRUE(scheduler_->calls().empty());
    EXPECT_EQ(plan_events().size(), 2u);
    // A timed plan's shutdown is aborted.
    schedule_timed();
    ASSERT_TRUE(call("cancel_system_shutdown").ok);
    EXPECT_EQ(scheduler_->calls().back(), (Call{Kind::abort, 0, ""}));
}

TEST_F(ShutdownPlans, RenderPlanSchedulesAfterItsQuietRounds) {
    const struct {
        const char* condition;
        bool vantorel::SystemPerformanceSnapshot::*flag;
        int rounds;
        const char* message;
    } cases[] = {
        {"max", &vantorel::SystemPerformanceSnapshot::max_rendering, 4, "3ds Max 渲染已完成，系统将在 60 秒后关机"},
        {"blender", &vantorel::SystemPerformanceSnapshot::blender_rendering, 2, "Blender 渲染已完成，系统将在 60 秒后关机"},
        {"preview", &vantorel::SystemPerformanceSnapshot::preview_rendering, 2, "软件预览图渲染已完成，系统将在 60 秒后关机"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.condition);
        activity_ = {};
        activity_.*(c.flag) = true;
        arm(c.condition);
        const auto calls_before = scheduler_->calls().size();
        const int shown_before = windows_shown_;
        // Rendering rounds keep the count at 0; a rendering round between quiet ones starts it again.
        round();
        activity_.*(c.flag) = false;
        for (int i = 0; i + 1 < c.rounds; ++i) round();
        activity_.*(c.flag) = true;
        round();
        activity_.*(c.flag) = false;
        for (int i = 0; i + 1 < c.rounds; ++i) round();
        EXPECT_EQ(scheduler_->calls().size(), calls_before);
        EXPECT_EQ(live_plan().mode, "render");

        now_ += 100;
        round();
        ASSERT_EQ(scheduler_->calls().size(), calls_before + 1);
        EXPECT_EQ(scheduler_->calls().back(), (Call{Kind::schedule, 60, c.message}));
        const auto plan = live_plan();
        EXPECT_EQ(plan.mode, "render-complete");
        EXPECT_EQ(plan.condition, "");
        EXPECT_EQ(plan.target_at, now_ + 60);
        EXPECT_EQ(plan.created_at, now_ - 100);
        EXPECT_EQ(plan.message, c.message);
        EXPECT_TRUE(plan.final_minute_notified);
        EXPECT_EQ(plan.idle_checks, 0);
        EXPECT_EQ(windows_shown_, shown_before + 1);
        EXPECT_EQ(plan_events().back(), vantorel::json::to_compact(plan));
        // The render-complete plan already had its last-minute notice.
        const auto events = plan_events().size();
        round();
        EXPECT_EQ(plan_events().size(), events);
        EXPECT_EQ(windows_shown_, shown_before + 1);
        ASSERT_TRUE(call("cancel_system_shutdown").ok);
    }
}

TEST_F(ShutdownPlans, RefusedRenderShutdownIsRetriedNextRound) {
    activity_.preview_rendering = true;
    arm("preview");
    activity_.preview_rendering = false;
    round();
    scheduler_->answer_next_schedule(std::unexpected(std::string("no")));
    const auto events = plan_events().size();
    round();
    EXPECT_EQ(live_plan().mode, "render");
    EXPECT_EQ(plan_events().size(), events);
    EXPECT_EQ(windows_shown_, 0);
    round();
    EXPECT_EQ(live_plan().mode, "render-complete");
    EXPECT_EQ(scheduler_->calls().size(), 2u);

    // The quiet count saturates instead of wrapping back below the threshold.
    ASSERT_TRUE(call("cancel_system_shutdown").ok);
    activity_.preview_rendering = true;
    arm("preview");
    activity_.preview_rendering = false;
    for (int i = 0; i < 300; ++i) scheduler_->answer_next_schedule(std::unexpected(std::string("no")));
    for (int i = 0; i < 301; ++i) round();
    EXPECT_EQ(live_plan().idle_checks, 255);
}

// A scheduler that runs `on_schedule` while it "runs" (another command landing meanwhile).
struct InterruptedScheduler final : platform::ShutdownScheduler {
    std::function<void()> on_schedule;
    std::expected<std::uint64_t, std::string> schedule(std::uint64_t delay, std::string_view) override {
        on_schedule();
        return delay;
    }
    std::expected<platform::ShutdownAbort, std::string> abort() override { return platform::ShutdownAbort::aborted; }
};

TEST_F(ShutdownPlans, PlanReplacedDuringTheRoundIsLeftAlone) {
    activity_.max_rendering = true;
    arm("max");
    activity_.max_rendering = false;
    // Another render plan replaces it while the round samples.
    vantorel::ShutdownPlan replacement = live_plan();
    replacement.condition = "blender";
    replacement.created_at += 1;
    bool replaced = false;
    during_sample_ = [&] {
        if (replaced) return;
        replaced = true;
        **state_->plan->lock() = replacement;
    };
    round();
    EXPECT_EQ(live_plan().condition, "blender");
    EXPECT_EQ(live_plan().idle_checks, 0);

    // The second quiet round of the new plan schedules; a cancel lands while the scheduler runs.
    round();
    EXPECT_EQ(live_plan().idle_checks, 1);
    auto interrupted = std::make_shared<InterruptedScheduler>();
    interrupted->on_schedule = [this] { **state_->plan->lock() = vantorel::ShutdownPlan{}; };
    state_->scheduler = interrupted;
    round();
    EXPECT_FALSE(live_plan().active);
    EXPECT_EQ(live_plan().mode, "");
    // Once scheduled, the window and the event come in every case.
    EXPECT_EQ(windows_shown_, 1);
    EXPECT_EQ(plan_events().back(), R"({"active":false,"mode":"","condition":"","targetAt":0,"createdAt":0,"message":""})");
}

TEST_F(ShutdownPlans, FinalMinuteNoticeOncePerPlan) {
    schedule_timed(120);
    round();
    EXPECT_EQ(windows_shown_, 0);
    now_ += 59;  // 61 s left
    round();
    EXPECT_EQ(windows_shown_, 0);
    now_ += 1;  // 60 s left
    const auto events = plan_events().size();
    round();
    round();
    EXPECT_EQ(windows_shown_, 1);
    EXPECT_EQ(plan_events().size(), events + 1);
    EXPECT_TRUE(live_plan().final_minute_notified);
    now_ += 60;  // the time has come: nothing more
    round();
    EXPECT_EQ(windows_shown_, 1);

    schedule_timed(60);  // a new plan, already in its last minute
    round();
    EXPECT_EQ(windows_shown_, 2);
    EXPECT_EQ(samples_, 0);  // timed plans never sample render activity
}

TEST_F(ShutdownPlans, PoisonedPlanSkipsTheRoundAndRefusesCommands) {
    activity_.blender_rendering = true;
    arm("blender");
    activity_.blender_rendering = false;
    state_->plan->poison_for_test();
    const auto events = plan_events().size();
    const int samples = samples_;
    for (int i = 0; i < 3; ++i) round();
    EXPECT_EQ(samples_, samples);
    EXPECT_EQ(windows_shown_, 0);
    EXPECT_TRUE(scheduler_->calls().empty());
    EXPECT_EQ(plan_events().size(), events);
    EXPECT_EQ(call("cancel_system_shutdown"), platform::Answer::failure("关机计划状态不可用"));
    EXPECT_EQ(call("schedule_system_shutdown", {{"delaySeconds", 60}, {"mode", "countdown"}}),
              platform::Answer::failure("关机计划状态不可用"));
    EXPECT_TRUE(scheduler_->calls().empty());
}

TEST_F(ShutdownPlans, IdleRenderSwitch) {
    auto idle = std::make_shared<vantorel::preview::IdleRenderState>();
    ASSERT_TRUE(runner_.shell()->states().manage(idle));
    EXPECT_EQ(call("set_idle_render_enabled", {{"enabled", true}}).text, "null");
    EXPECT_TRUE(idle->enabled.load());
    EXPECT_EQ(call("set_idle_render_enabled", {{"enabled", false}}).text, "null");
    EXPECT_FALSE(idle->enabled.load());
}

}  // namespace
