#include "platform/process_launch.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>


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

// A subreaper for the test's duration, so that orphaned grandchildren come back to the test and
// can be checked for having been killed (rather than left to whatever init the machine runs).

}  // namespace
