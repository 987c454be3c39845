/*
 * Tests the headless shell's manual clock, under which sleeping threads wake by virtual time that
 * the test moves forward. Worker threads sleep on the shell; the test first waits with
 * settle_clock until the expected number are asleep, then advances the clock and checks who woke
 * and when. Without that first wait, time could move before a worker had begun its sleep.
 */
#include <chrono>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/headless/headless_shell.hpp"

namespace {

using namespace std::chrono_literals;
using vantorel::platform::headless::HeadlessShell;

TEST(HeadlessManualClock, SleepersWakeInTurnAtTheirOwnTimes) {
    auto shell = HeadlessShell::create(1);
    shell->set_manual_clock(true);
    std::mutex mutex;
    std::vector<std::pair<char, std::chrono::milliseconds>> woke;
    const auto note = [&](char who) {
        std::lock_guard lock(mutex);
        woke.emplace_back(who, shell->virtual_now());
    };
    std::thread a([&] {
        shell->sleep_for(100ms);
        note('a');
        shell->sleep_for(100ms);
        note('a');
    });
    std::thread b([&] {
        shell->sleep_for(150ms);
        note('b');
    });
    ASSERT_TRUE(shell->settle_clock(2));
    EXPECT_EQ(shell->sleeping_threads(), 2u);
    EXPECT_EQ(shell->virtual_now(), 0ms);

    // Thread a wakes at 100 and sleeps again until 200 while b still waits for 150, so two threads
    // are asleep at 120.
    ASSERT_TRUE(shell->advance_clock(120ms));
    EXPECT_EQ(shell->virtual_now(), 120ms);
    EXPECT_EQ(shell->sleeping_threads(), 2u);
    // Passes 150 and then 200 on the way to 620; each sleeper sees its own wake time, not the end
    // of the jump.
    ASSERT_TRUE(shell->advance_clock(500ms));
    a.join();
    b.join();
    using Wake = std::pair<char, std::chrono::milliseconds>;
    EXPECT_EQ(woke, (std::vector<Wake>{{'a', 100ms}, {'b', 150ms}, {'a', 200ms}}));
    EXPECT_EQ(shell->sleeping_threads(), 0u);
    EXPECT_EQ(shell->virtual_now(), 620ms);
    shell->shutdown();
}

TEST(HeadlessManualClock, SettlingWaitsForAWokenThreadAndTurningTheClockOffReleasesSleepers) {
    auto shell = HeadlessShell::create(1);
    shell->set_manual_clock(true);
    std::latch busy(1);
    std::thread worker([&] {
        shell->sleep_for(10ms);
        busy.wait();  // awake and busy until the test lets it go
        shell->sleep_for(1h);
    });
    ASSERT_TRUE(shell->settle_clock(1));
    // The worker is blocked on the latch, not asleep on the clock, so the 50ms bound runs out.
    // Virtual time has still moved to 10ms.
    EXPECT_FALSE(shell->advance_clock(10ms, 50ms)) << "the woken thread never went back to sleep";
    busy.count_down();
    ASSERT_TRUE(shell->settle_clock(1));
    // Ends the one-hour sleep without advancing virtual time, which the check after the join
    // confirms.
    shell->set_manual_clock(false);
    worker.join();
    EXPECT_EQ(shell->virtual_now(), 10ms);
    shell->shutdown();
}

}  // namespace
