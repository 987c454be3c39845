#include "platform/process_launch.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <expected>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.hpp"

namespace {

using namespace vantorel::platform;

std::string read_to_end(int fd) {
    std::string out;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

StartedProcess start_sh(const std::string& script, ChildOutput output = ChildOutput::Capture) {
    auto started = start_process(ProcessLaunch{"/bin/sh", {"-c", script}, output, std::nullopt});
    EXPECT_TRUE(started) << (started ? "" : started.error().message);
    return std::move(*started);
}

TEST(StartProcess, PassesArgumentsAsTheyAreInItsOwnGroupWithoutInput) {
    auto started = start_process(ProcessLaunch{
        "/bin/sh",
        {"-c", "printf '%s|' \"$@\"; readlink /proc/$$/fd/0 >&2; cut -d' ' -f5 /proc/$$/stat >&2", "sh", "a b",
         "'$(x)'", ""},
        ChildOutput::Capture,
        std::nullopt});
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(read_to_end(started->stdout_pipe.get()), "a b|'$(x)'||");
    const auto pid = std::to_string(started->process.pid());
    EXPECT_EQ(read_to_end(started->stderr_pipe.get()), "/dev/null\n" + pid + "\n");
    EXPECT_EQ(started->process.process_group(), started->process.pid());
    EXPECT_EQ(wait_for_exit(started->process), 0);
}

TEST(StartProcess, ANewSessionLeadsItsOwnSessionAndGroup) {
    ProcessLaunch launch{"/bin/sh", {"-c", "cut -d' ' -f5,6 /proc/$$/stat"}, ChildOutput::Capture, std::nullopt};
    launch.new_session = true;
    auto started = start_process(launch);
    ASSERT_TRUE(started) << started.error().message;
    const auto pid = std::to_string(started->process.pid());
    EXPECT_EQ(read_to_end(started->stdout_pipe.get()), pid + " " + pid + "\n");
    EXPECT_EQ(started->process.process_group(), started->process.pid());
    EXPECT_EQ(wait_for_exit(started->process), 0);
}

TEST(StartProcess, SetsItsVariablesOnTopOfTheInheritedEnvironment) {
    ::setenv("VANTOREL_LAUNCH_INHERITED", "kept", 1);
    ::setenv("VANTOREL_LAUNCH_REPLACED", "old", 1);
    ProcessLaunch launch{"/bin/sh",
                         {"-c", "printf '%s|%s|%s|' \"$VANTOREL_LAUNCH_INHERITED\" \"$VANTOREL_LAUNCH_REPLACED\" "
                                "\"$VANTOREL_LAUNCH_NEW\"; env | grep -c '^VANTOREL_LAUNCH_REPLACED='"},
                         ChildOutput::Capture, std::nullopt};
    launch.environment = {{"VANTOREL_LAUNCH_REPLACED", "new"}, {"VANTOREL_LAUNCH_NEW", "a b=c 值"}};
    auto started = start_process(launch);
    ::unsetenv("VANTOREL_LAUNCH_INHERITED");
    ::unsetenv("VANTOREL_LAUNCH_REPLACED");
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(read_to_end(started->stdout_pipe.get()), "kept|new|a b=c 值|1\n");
    EXPECT_EQ(wait_for_exit(started->process), 0);
}

TEST(StartProcess, ReportsExitStatusSignalAndStartFailure) {
    auto exits = start_sh("exit 7", ChildOutput::Discard);
    EXPECT_EQ(wait_for_exit(exits.process), 7);
    // Reaped once: a second wait fails instead of reaching another process.
    EXPECT_FALSE(wait_for_exit(exits.process));

    auto killed = start_sh("kill -9 $$", ChildOutput::Discard);
    EXPECT_EQ(wait_for_exit(killed.process), 128 + SIGKILL);

    const auto missing = start_process(ProcessLaunch{"/no/such/program", {}, ChildOutput::Discard, std::nullopt});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().error, ENOENT);
    EXPECT_FALSE(missing.error().message.empty());
}

// The non-blocking wait's answer, with a failed question as -1.
std::optional<int> ended_status(const TrackedProcess& process) {
    const auto ended = try_wait_for_exit(process);
    return ended ? *ended : std::optional<int>(-1);
}

TEST(StartProcess, TheNonBlockingWaitAnswersNoneWhileRunningThenReapsOnce) {
    auto running = start_sh("exec sleep 30", ChildOutput::Discard);
    EXPECT_EQ(ended_status(running.process), std::nullopt);
    EXPECT_EQ(ended_status(running.process), std::nullopt);
    ASSERT_TRUE(signal_process(running.process, SIGTERM));
    std::expected<std::optional<int>, std::string> ended;
    vantorel::test::eventually([&] {
        ended = try_wait_for_exit(running.process);
        return !ended || *ended;
    });
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(*ended, std::optional<int>(128 + SIGTERM));
    // Reaped by the answer above: asking again fails instead of reaching another process.
    EXPECT_FALSE(try_wait_for_exit(running.process));

    auto exits = start_sh("exit 3", ChildOutput::Discard);
    vantorel::test::eventually([&] { return !exits.process.alive(); });
    EXPECT_EQ(ended_status(exits.process), 3);
}

// A subreaper for the test's duration, so that orphaned grandchildren come back to the test and
// can be checked for having been killed (rather than left to whatever init the machine runs).

}  // namespace
