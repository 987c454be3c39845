#include "base/process_outcome.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/process_launch.hpp"

namespace {

using namespace vantorel;

platform::StartedProcess start_shell(const std::string& script) {
    auto started = platform::start_process(
        platform::ProcessLaunch{"/bin/sh", {"-c", script}, platform::ChildOutput::Discard, std::nullopt});
    if (!started) throw std::runtime_error(started.error().message);
    return std::move(*started);
}

TEST(ProcessOutcome, StatusTextsOfRealChildren) {
    auto exits = start_shell("exit 3");
    const auto exited = base::outcome_of_wait(platform::wait_for_exit(exits.process), false);
    EXPECT_EQ(exited, base::ProcessOutcome::exited_with(3));
    EXPECT_EQ(base::process_status_text(exited), "exit code: 3");

    // A child that a signal ended on its own counts as exited with 128 + the signal.
    auto crashes = start_shell("kill -SEGV $$");
    const auto crashed = base::outcome_of_wait(platform::wait_for_exit(crashes.process), false);
    EXPECT_EQ(base::process_status_text(crashed), "exit code: 139");
    EXPECT_FALSE(crashed.succeeded());

    // A child this program ended has no exit status, whatever the wait answers.
    auto sleeps = start_shell("exec sleep 30");
    platform::kill_process_tree(sleeps.process);
    const auto killed = base::outcome_of_wait(platform::wait_for_exit(sleeps.process), true);
    EXPECT_FALSE(killed.exited());
    EXPECT_EQ(base::process_status_text(killed), "no exit status (terminated or timed out)");
    // So has one whose status could not be read.
    EXPECT_FALSE(base::outcome_of_wait(std::unexpected(std::string("No child processes")), false).exited());
}

TEST(ProcessOutcome, ExitStatusTextUsesHexadecimalWithBit31) {
    const struct {
        std::uint32_t code;
        const char* text;
    } cases[] = {
        {0, "exit code: 0"},
        {1, "exit code: 1"},
        {0x7fffffffu, "exit code: 2147483647"},
        {0x80000000u, "exit code: 0x80000000"},
        {3221225477u, "exit code: 0xc0000005"},
        {0xffffffffu, "exit code: 0xffffffff"},
    };
    for (const auto& c : cases) EXPECT_EQ(base::exit_status_text(c.code), c.text) << c.code;
}

}  // namespace
