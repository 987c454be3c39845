#include "system/system_activity.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <filesystem>
#include <set>
#include <string>

#include <unistd.h>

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

// A process of the fixture's /proc with DRM descriptors: fd/<n> leads into /dev/dri/ and
// fdinfo/<n> holds the client's counters.
void drm_client_of(const test::ScratchDir& dir, const std::string& pid, int fd, const std::string& fdinfo,
                const std::string& target = "/dev/dri/renderD128") {
    namespace fs = std::filesystem;
    dir.write("proc/" + pid + "/fdinfo/" + std::to_string(fd), fdinfo);
    fs::create_directories(dir / "proc" / pid / "fd");
    const auto link = dir / "proc" / pid / "fd" / std::to_string(fd);
    fs::remove(link);
    fs::create_symlink(target, link);
}

std::string intel_client(const std::string& id, std::uint64_t render_ns, std::uint64_t video_ns) {
    return "pos:\t0\nflags:\t02100002\ndrm-driver:\ti915\ndrm-pdev:\t0000:00:02.0\ndrm-client-id:\t" + id +
           "\ndrm-engine-render:\t" + std::to_string(render_ns) + " ns\ndrm-engine-video:\t" +
           std::to_string(video_ns) + " ns\ndrm-engine-capacity-video:\t2\n";
}

TEST(SystemActivity, DrmEngineCountersGiveTheBusiestEngineOverTheInterval) {
    test::ScratchDir dir;
    const uid_t me = ::getuid();
    // Blender's render client, the same client reached through a second descriptor, a desktop
    // client, a descriptor that is no DRM device, and an amdgpu card read from its own file.
    drm_client_of(dir, "100", 5, intel_client("12", 1'000'000, 0));
    drm_client_of(dir, "100", 9, intel_client("12", 1'000'000, 0));
    drm_client_of(dir, "200", 3, intel_client("40", 0, 4'000'000));
    drm_client_of(dir, "300", 1, intel_client("77", 0, 0), "/home/artist/scene.blend");
    drm_client_of(dir, "400", 4, "drm-pdev:\t0000:03:00.0\ndrm-client-id:\t2\ndrm-engine-gfx:\t0 ns\n");
    const auto first = system::read_drm_engine_counters(dir / "proc", me);
    EXPECT_EQ(first.engines.size(), 5u);  // 12/render, 12/video, 40/render, 40/video, 2/gfx

    // 100 ms later: the render engine was busy 60 ms, the two video engines 50 ms between them;
    // the amdgpu client ran flat out, and a client that came within the interval counts nothing.
    drm_client_of(dir, "100", 5, intel_client("12", 61'000'000, 0));
    drm_client_of(dir, "100", 9, intel_client("12", 61'000'000, 0));
    drm_client_of(dir, "200", 3, intel_client("40", 0, 54'000'000));
    drm_client_of(dir, "400", 4, "drm-pdev:\t0000:03:00.0\ndrm-client-id:\t2\ndrm-engine-gfx:\t100000000 ns\n");
    drm_client_of(dir, "500", 2, intel_client("90", 900'000'000, 0));
    const auto second = system::read_drm_engine_counters(dir / "proc", me);

    const std::set<std::string> amdgpu{"0000:03:00.0"};
    EXPECT_DOUBLE_EQ(system::drm_engine_busy_percent(first, second, 100'000'000, amdgpu).value_or(-1), 60.0);
    EXPECT_DOUBLE_EQ(system::drm_engine_busy_percent(first, second, 100'000'000, {}).value_or(-1), 100.0);
    EXPECT_DOUBLE_EQ(system::drm_engine_busy_percent(first, second, 50'000'000, amdgpu).value_or(-1), 100.0);  // clamped
    // Nobody's client but another user's, or no client in both readings: not measured.
    EXPECT_TRUE(system::read_drm_engine_counters(dir / "proc", me + 1).engines.empty());
    EXPECT_FALSE(system::drm_engine_busy_percent({}, second, 100'000'000, {}));
    EXPECT_FALSE(system::drm_engine_busy_percent(first, second, 100'000'000, {"0000:00:02.0", "0000:03:00.0"}));
}

// A stand-in for nvidia-smi answering the utilisation query with `rows`.
std::filesystem::path nvidia_smi_answering(const test::ScratchDir& dir, const std::string& rows, int exit_code = 0) {
    const auto program = dir.write("bin/nvidia-smi", "#!/bin/sh\n"
                                                     "[ \"$*\" = \"--query-gpu=utilization.gpu --format=csv,noheader,nounits\" ] || exit 9\n"
                                                     "printf '" + rows + "'\nexit " + std::to_string(exit_code) + "\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    return program;
}

TEST(SystemActivity, NvidiaLoadIsTheBusiestAdapter) {
    test::ScratchDir dir;
    EXPECT_EQ(system::read_nvidia_gpu_load(nvidia_smi_answering(dir, "3\n97\n"), std::chrono::seconds(10)), 97.0);
    EXPECT_EQ(system::read_nvidia_gpu_load(nvidia_smi_answering(dir, "[N/A]\n12\n"), std::chrono::seconds(10)), 12.0);
    EXPECT_FALSE(system::read_nvidia_gpu_load(nvidia_smi_answering(dir, "[N/A]\n"), std::chrono::seconds(10)));
    EXPECT_FALSE(system::read_nvidia_gpu_load(nvidia_smi_answering(dir, "50\n", 6), std::chrono::seconds(10)));

    // In the sample, beside an idle amdgpu card.
    const auto stat = dir.write("stat", "cpu 10 0 10 80 0 0 0 0\n");
    dir.write("drm/card0/device/gpu_busy_percent", "4\n");
    auto sources = system::ActivitySources::under(system::SystemRoots{dir / "proc", dir / "sys"});
    sources.proc_stat = stat;
    sources.drm_class = dir / "drm";
    sources.cpu_interval = std::chrono::milliseconds(0);
    sources.nvidia_smi = nvidia_smi_answering(dir, "88\n");
    const auto sample = system::sample_system_activity(sources);
    EXPECT_TRUE(sample.gpu_available);
    EXPECT_EQ(sample.gpu_percent, 88.0);
}

std::optional<std::uint64_t> away_for_a_while() { return 321; }

TEST(SystemActivity, SampleCombinesTheReadings) {
    test::ScratchDir dir;
    const auto stat = dir.write("stat", "cpu 10 0 10 80 0 0 0 0\n");
    system::ActivitySources sources;
    sources.proc_stat = stat;
    sources.drm_class = dir / "drm";
    sources.cpu_interval = std::chrono::milliseconds(0);
    sources.proc = dir / "proc";  // no DRM clients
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
