#include "platform/shutdown_scheduler.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/fake_login1.hpp"
#include "support/private_dbus.hpp"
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
    settings.system_bus_address = "unix:path=" + (dir / "no-system-bus").string();  // logind does not answer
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
    SystemShutdownScheduler scheduler(fake_shutdown(dir, "exit 0"));  // no system bus at all
    EXPECT_EQ(scheduler.schedule(61, "Vantorel Manager 设置的关机计划"), 120u);
    EXPECT_EQ(recorded_arguments(dir), "-P\n+2\nVantorel Manager 设置的关机计划\n");
    EXPECT_EQ(scheduler.abort(), ShutdownAbort::aborted);
    EXPECT_EQ(recorded_arguments(dir), "-c\n");
}

TEST(SystemShutdownScheduler, FailureTexts) {
    ScratchDir dir;
    dir.write("scheduled", "");
    {
        SystemShutdownScheduler scheduler(fake_shutdown(dir, "echo '  denied \xff ' >&2; exit 1"));
        EXPECT_EQ(scheduler.schedule(60, "c"), std::unexpected(std::string("Windows 拒绝了关机任务：denied \xEF\xBF\xBD")));
        EXPECT_EQ(scheduler.abort(), std::unexpected(std::string("Windows 拒绝取消关机任务：denied \xEF\xBF\xBD")));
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
    EXPECT_EQ(scheduler.abort(), std::unexpected(std::string("Windows 拒绝取消关机任务：no shutdown scheduled")));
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

std::uint64_t now_usec() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The real scheduler with a stand-in logind on a private bus named by DBUS_SYSTEM_BUS_ADDRESS,
// and a stand-in shutdown command that must not run.
class LogindScheduler : public ::testing::Test {
protected:
    static SystemShutdownSettings from_environment(SystemShutdownSettings settings) {
        settings.system_bus_address.reset();
        return settings;
    }
    ScratchDir dir_;
    vantorel::test::PrivateBus bus_;
    vantorel::test::FakeLogin1 login1_{bus_.address()};
    const vantorel::test::ScopedSystemBus system_bus_{bus_.address()};
    SystemShutdownScheduler scheduler_{from_environment(fake_shutdown(dir_, "exit 0"))};
};

TEST_F(LogindScheduler, AsksForTheExactSecondAndRunsNoCommand) {
    const std::uint64_t before = now_usec();
    EXPECT_EQ(scheduler_.schedule(90, "Vantorel Manager 设置的关机计划"), 90u);
    const std::uint64_t after = now_usec();
    EXPECT_EQ(login1_.methods(), std::vector<std::string>{"ScheduleShutdown"});
    EXPECT_TRUE(login1_.calls()[0].arguments.starts_with("('poweroff', ")) << login1_.calls()[0].arguments;
    EXPECT_GE(login1_.scheduled_usec(), before + 90'000'000);
    EXPECT_LE(login1_.scheduled_usec(), after + 90'000'000);

    // The cancel's answer tells whether one was pending.
    EXPECT_EQ(scheduler_.abort(), ShutdownAbort::aborted);
    EXPECT_EQ(scheduler_.abort(), ShutdownAbort::nothing_pending);
    EXPECT_EQ(login1_.methods(),
              (std::vector<std::string>{"ScheduleShutdown", "CancelScheduledShutdown", "CancelScheduledShutdown"}));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "args"));
}

TEST_F(LogindScheduler, RefusalIsTheFailureAndNoCommandRuns) {
    login1_.refuse_with("org.freedesktop.DBus.Error.InteractiveAuthorizationRequired", "Interactive authentication required.");
    EXPECT_EQ(scheduler_.schedule(60, "c"),
              std::unexpected(std::string("Windows 拒绝了关机任务：Interactive authentication required.")));
    EXPECT_EQ(scheduler_.abort(), std::unexpected(std::string("Windows 拒绝取消关机任务：Interactive authentication required.")));
    login1_.refuse_with("org.freedesktop.DBus.Error.AccessDenied", "");
    EXPECT_EQ(scheduler_.schedule(60, "c"), std::unexpected(std::string("Windows 拒绝了关机任务")));
    EXPECT_EQ(scheduler_.abort(), std::unexpected(std::string("Windows 拒绝取消关机任务")));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "args"));
}

TEST(SystemShutdownScheduler, WithoutLogindTheCommandRunsInWholeMinutes) {
    ScratchDir dir;
    vantorel::test::PrivateBus bus;  // nobody owns org.freedesktop.login1 there
    {
        const vantorel::test::ScopedSystemBus system_bus(bus.address());
        auto settings = fake_shutdown(dir, "exit 0");
        settings.system_bus_address.reset();
        SystemShutdownScheduler scheduler(settings);
        EXPECT_EQ(scheduler.schedule(90, "c"), 120u);
        EXPECT_EQ(recorded_arguments(dir), "-P\n+2\nc\n");
    }
    // No system bus at all: SchedulesInWholeMinutesRoundedUp.
}

TEST(SystemShutdownScheduler, ATestRunNeverAsksTheStandardSystemBus) {
    ScratchDir dir;
    for (const char* standard : {"unix:path=/run/dbus/system_bus_socket", "unix:path=/var/run/dbus/system_bus_socket"}) {
        const vantorel::test::ScopedSystemBus system_bus(standard);
        auto settings = fake_shutdown(dir, "exit 0");
        settings.system_bus_address.reset();
        SystemShutdownScheduler scheduler(settings);
        EXPECT_EQ(scheduler.schedule(60, "c"), 60u) << standard;  // by the stand-in command
        EXPECT_EQ(recorded_arguments(dir), "-P\n+1\nc\n");
    }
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
