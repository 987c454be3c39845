#include "system/system_activity.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/scratch_dir.hpp"

namespace {

using namespace vantorel;
using system::CpuTimes;

TEST(SystemActivity, ProcessorTimesFromTheFirstLineOfProcStat) {
    test::ScratchDir dir;
    // user nice system idle iowait irq softirq steal guest guest_nice
    const auto stat = dir.write("stat", "cpu  100 5 50 800 40 3 2 0 7 1\ncpu0 1 1 1 1 1 1 1 1\n");
    const auto times = system::system_cpu_times(stat);
    ASSERT_TRUE(times);
    EXPECT_EQ(times->idle, 840u);
    EXPECT_EQ(times->total, 1000u);

    EXPECT_FALSE(system::system_cpu_times(dir / "missing"));
    EXPECT_FALSE(system::system_cpu_times(dir.write("cpu0", "cpu0 1 2 3 4\n")));
    EXPECT_FALSE(system::system_cpu_times(dir.write("short", "cpu 1 2\n")));
    const auto huge = system::system_cpu_times(dir.write("huge", "cpu 18446744073709551615 10 0 0\n"));
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->total, UINT64_MAX);
}

TEST(SystemActivity, BusyPercentBetweenTwoReadings) {
    const struct {
        const char* label;
        std::optional<CpuTimes> first, second;
        double percent;
    } cases[] = {
        {"a quarter busy", CpuTimes{100, 200}, CpuTimes{175, 300}, 25.0},
        {"all idle", CpuTimes{0, 0}, CpuTimes{50, 50}, 0.0},
        {"no time passed", CpuTimes{10, 20}, CpuTimes{10, 20}, 0.0},
        {"counters going back", CpuTimes{500, 900}, CpuTimes{100, 100}, 0.0},
        {"idle grew faster than total", CpuTimes{0, 0}, CpuTimes{80, 40}, 0.0},
        {"first unreadable", std::nullopt, CpuTimes{1, 2}, 100.0},
        {"second unreadable", CpuTimes{1, 2}, std::nullopt, 100.0},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(system::cpu_busy_percent(c.first, c.second), c.percent) << c.label;
}

TEST(SystemActivity, GpuLoadIsTheHighestReadableCardClamped) {
    test::ScratchDir dir;
    EXPECT_FALSE(system::read_gpu_load(dir / "absent").available);
    dir.write("drm/card0/device/vendor", "0x8086\n");
    dir.write("drm/card0-DP-1/device/gpu_busy_percent", "90\n");  // a connector, not a card
    auto none = system::read_gpu_load(dir / "drm");
    EXPECT_FALSE(none.available);
    EXPECT_EQ(none.percent, 0.0);

    dir.write("drm/card1/device/gpu_busy_percent", "37\n");
    dir.write("drm/card2/device/gpu_busy_percent", "12\n");
    dir.write("drm/card3/device/gpu_busy_percent", "garbage\n");
    auto load = system::read_gpu_load(dir / "drm");
    EXPECT_TRUE(load.available);
    EXPECT_EQ(load.percent, 37.0);

    dir.write("drm/card4/device/gpu_busy_percent", "250\n");
    EXPECT_EQ(system::read_gpu_load(dir / "drm").percent, 100.0);
}

std::optional<std::uint64_t> away_for_a_while() { return 321; }

TEST(SystemActivity, SampleCombinesTheReadings) {
    test::ScratchDir dir;
    const auto stat = dir.write("stat", "cpu 10 0 10 80 0 0 0 0\n");
    system::ActivitySources sources{stat, dir / "drm", std::chrono::milliseconds(0)};
    auto sample = system::sample_system_activity(sources);
    EXPECT_EQ(sample.cpu_percent, 0.0);  // the same reading twice: no time passed
    EXPECT_FALSE(sample.gpu_available);
    EXPECT_EQ(sample.gpu_percent, 0.0);
    EXPECT_EQ(sample.idle_seconds, 0u);  // no reader: unknown

    dir.write("drm/card0/device/gpu_busy_percent", "4\n");
    system::set_last_input_reader(&away_for_a_while);
    sources.proc_stat = dir / "missing";
    sample = system::sample_system_activity(sources);
    system::set_last_input_reader(nullptr);
    EXPECT_EQ(sample.cpu_percent, 100.0);
    EXPECT_TRUE(sample.gpu_available);
    EXPECT_EQ(sample.gpu_percent, 4.0);
    EXPECT_EQ(sample.idle_seconds, 321u);
}

}  // namespace
