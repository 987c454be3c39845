#include "platform/shutdown_scheduler.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/scratch_dir.hpp"

namespace {

using namespace vantorel::platform;
using namespace std::chrono_literals;
using vantorel::test::ScratchDir;

// A stand-in for /usr/sbin/shutdown: writes its arguments, one a line, then runs `body`.
SystemShutdownSettings fake_shutdown(const ScratchDir& dir, const std::string& body) {
    const auto program = dir.write("shutdown", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir / "args").string() +
                                                   "'\n" + body + "\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    SystemShutdownSettings settings;
    settings.program = program;
    settings.scheduled_marker = dir / "scheduled";
    settings.time_limit = 20s;
    settings.refuse_in_test_run = false;
    return settings;
}

std::string recorded_arguments(const ScratchDir& dir) {
    std::ifstream in(dir / "args");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(SystemShutdownScheduler, RefusesInATestRunAndStartsNothing) {
    ScratchDir dir;
    auto settings = fake_shutdown(dir, "exit 0");
    settings.refuse_in_test_run = true;  // the default
    SystemShutdownScheduler scheduler(settings);
    ASSERT_NE(::getenv(test_run_marker_variable), nullptr);
    EXPECT_EQ(scheduler.schedule(60, "c"), std::unexpected(std::string("测试运行中不执行系统关机命令")));
    EXPECT_EQ(scheduler.abort(), std::unexpected(std::string("测试运行中不执行系统关机命令")));
    EXPECT_FALSE(std::filesystem::exists(dir / "args"));
    EXPECT_TRUE(SystemShutdownSettings{}.refuse_in_test_run);
}

TEST(SystemShutdownScheduler, SchedulesInWholeMinutesRoundedUp) {
    for (const auto& [seconds, minutes] : {std::pair{60u, 1u}, {61u, 2u}, {119u, 2u}, {120u, 2u}, {2'592'000u, 43'200u}})
        EXPECT_EQ(shutdown_delay_minutes(seconds), minutes) << seconds;
    ScratchDir dir;
    SystemShutdownScheduler scheduler(fake_shutdown(dir, "exit 0"));
    ASSERT_TRUE(scheduler.schedule(61, "Vantorel Manager 设置的关机计划"));
    EXPECT_EQ(recorded_arguments(dir), "-P\n+2\nVantorel Manager 设置的关机计划\n");
    EXPECT_EQ(scheduler.abort(), ShutdownAbort::aborted);
    EXPECT_EQ(recorded_arguments(dir), "-c\n");
}

TEST(SystemShutdownScheduler, FailureTexts) {
    ScratchDir dir;
    dir.write("scheduled", "");
    {
        SystemShutdownScheduler scheduler(fake_shutdown(dir, "echo '  denied \xff ' >&2; exit 1"));
        EXPECT_EQ(scheduler.schedule(60, "c"), std::unexpected(std::string("denied \xEF\xBF\xBD")));
        EXPECT_EQ(scheduler.abort(), std::unexpected(std::string("denied \xEF\xBF\xBD")));
    }
    {
        SystemShutdownScheduler scheduler(fake_shutdown(dir, "exit 1"));
        EXPECT_EQ(scheduler.schedule(60, "c"), std::unexpected(std::string("Windows 拒绝了关机任务")));
        EXPECT_EQ(scheduler.abort(), std::unexpected(std::string("Windows 拒绝取消关机任务")));
    }
    {
        auto settings = fake_shutdown(dir, "exit 0");
        settings.program = dir / "missing";
        SystemShutdownScheduler scheduler(settings);
        EXPECT_EQ(scheduler.schedule(60, "c"), std::unexpected(std::string("无法创建 Windows 关机任务：No such file or directory")));
        std::filesystem::remove(dir / "scheduled");
        // Not started at all: that says nothing about a pending shutdown.
        EXPECT_EQ(scheduler.abort(), std::unexpected(std::string("无法取消 Windows 关机任务：No such file or directory")));
    }
}

TEST(SystemShutdownScheduler, RefusedAbortWithNothingScheduledIsNothingPending) {
    ScratchDir dir;
    SystemShutdownScheduler scheduler(fake_shutdown(dir, "echo 'no shutdown scheduled' >&2; exit 1"));
    EXPECT_EQ(scheduler.abort(), ShutdownAbort::nothing_pending);
    dir.write("scheduled", "");
    EXPECT_EQ(scheduler.abort(), std::unexpected(std::string("no shutdown scheduled")));
}

TEST(SystemShutdownScheduler, HungCommandIsEndedAtTheTimeLimit) {
    ScratchDir dir;
    auto settings = fake_shutdown(dir, "exec sleep 600");
    settings.time_limit = 300ms;
    dir.write("scheduled", "");
    SystemShutdownScheduler scheduler(settings);
    EXPECT_EQ(scheduler.schedule(60, "c"), std::unexpected(std::string("关机命令运行超时")));
    EXPECT_EQ(scheduler.abort(), std::unexpected(std::string("关机命令运行超时")));
}

TEST(RecordingShutdownScheduler, RecordsCallsAndAnswersInOrder) {
    RecordingShutdownScheduler scheduler;
    scheduler.answer_next_schedule(std::unexpected(std::string("first")));
    scheduler.answer_next_abort(ShutdownAbort::nothing_pending);
    EXPECT_EQ(scheduler.schedule(60, "a"), std::unexpected(std::string("first")));
    EXPECT_TRUE(scheduler.schedule(120, "b"));
    EXPECT_EQ(scheduler.abort(), ShutdownAbort::nothing_pending);
    EXPECT_EQ(scheduler.abort(), ShutdownAbort::aborted);
    using Kind = RecordingShutdownScheduler::Call::Kind;
    const std::vector<RecordingShutdownScheduler::Call> expected = {
        {Kind::schedule, 60, "a"}, {Kind::schedule, 120, "b"}, {Kind::abort, 0, ""}, {Kind::abort, 0, ""}};
    EXPECT_EQ(scheduler.calls(), expected);
}

}  // namespace
