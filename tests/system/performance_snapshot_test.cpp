/*
 * Checks how separate readings are combined into one performance snapshot, and how the snapshot
 * commands answer. Most tests go through collect(), which wraps a plain set of readings in
 * callbacks, runs the real collector and returns the snapshot together with what the collector
 * asked for. The preview worker test instead uses process-wide state, the active flag and the
 * local queue, and has to put both back. The command tests go through a CommandRunner, once with
 * samplers that throw and once with the real ones.
 */
#include "system/performance_snapshot.hpp"

#include <expected>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "preview/local_preview_queue.hpp"
#include "support/command_runner.hpp"
#include "system/register_commands.hpp"

namespace {

namespace system = vantorel::system;
using vantorel::MaxBridgeRuntimeStatus;
using vantorel::SystemIdleSnapshot;
using vantorel::SystemPerformanceSnapshot;
using vantorel::dcc::BridgeRenderState;

// What every source of one snapshot answers.
struct Readings {
    // The defaults describe a quiet machine with nothing running, so a table row names only what
    // differs from that.
    double cpu = 10;
    double gpu = 0;
    bool gpu_available = false;
    bool blender = false;
    bool max = false;
    std::optional<bool> live_max_rendering = std::nullopt;  // none: no live status
    // The error text stands for a queue that could not be read, which is not the same as a queue
    // that is not running.
    std::expected<bool, std::string> queue_running = false;
    bool worker = false;
    BridgeRenderState bridge = BridgeRenderState::unknown;
};

struct Sampled {
    SystemPerformanceSnapshot snapshot;
    std::vector<std::string> asked;  // image names, in order
    // Stays empty if the live status is never asked for, so a comparison with a plain bool also
    // proves that the call was made.
    std::optional<bool> live_asked_with;
};

// The callbacks hold references to r and to the local out, so sources must not outlive this call.
Sampled collect(const Readings& r) {
    Sampled out;
    system::PerformanceSources sources;
    sources.sample_activity = [&] { return SystemIdleSnapshot{7, r.cpu, r.gpu, r.gpu_available}; };
    sources.memory = [] { return system::MemoryUsage{3, 8}; };
    sources.hardware_names = [] { return system::HardwareNames{"CPU X", "GPU Y"}; };
    sources.process_running = [&](std::string_view name) {
        out.asked.emplace_back(name);
        // Only the bare name "blender" is ever answered with true; "blender.exe" is always
        // reported as not running.
        return (name == "blender" && r.blender) || (name == "3dsmax.exe" && r.max);
    };
    sources.live_max_status = [&](bool max_running) -> std::optional<MaxBridgeRuntimeStatus> {
        out.live_asked_with = max_running;
        // No status at all means no bridge connection, while a status with rendering set to false
        // is a connected but idle 3ds Max.
        if (!r.live_max_rendering) return std::nullopt;
        MaxBridgeRuntimeStatus status;
        status.running = true;
        status.rendering = *r.live_max_rendering;
        return status;
    };
    sources.render_queue_running = [&] { return r.queue_running; };
    sources.preview_worker_rendering = [&] { return r.worker; };
    sources.probe_blender = [&] { return r.bridge; };
    sources.unix_seconds = [] { return std::uint64_t{1234}; };
    out.snapshot = system::collect_system_performance_snapshot(sources);
    return out;
}

// A known bridge state settles the Blender flag by itself. With an unknown one, Blender counts as
// rendering only if it is open, the machine is busy and no preview is rendering. CPU load of 45 is
// busy and 44.9 is not; a GPU load counts only when it is marked available. 3ds Max follows its
// live status, or the same kind of guess from load when there is none.
TEST(PerformanceSnapshot, RenderFlagsFromEverySource) {
    const auto not_rendering = BridgeRenderState::not_rendering;
    const auto rendering = BridgeRenderState::rendering;
    const struct {
        const char* label;
        Readings readings;
        bool blender_rendering, max_rendering, preview_rendering;
    } cases[] = {
        {"bridge says not rendering on a busy machine", {.cpu = 95, .blender = true, .bridge = not_rendering}, false, false, false},
        {"bridge says rendering on an idle machine", {.cpu = 1, .blender = false, .bridge = rendering}, true, false, false},
        {"bridge silent, busy, Blender open", {.cpu = 45, .blender = true}, true, false, false},
        {"bridge silent, busy by the GPU", {.cpu = 5, .gpu = 60, .gpu_available = true, .blender = true}, true, false, false},
        {"an unmeasured GPU does not count", {.cpu = 5, .gpu = 60, .gpu_available = false, .blender = true}, false, false, false},
        {"bridge silent, quiet machine", {.cpu = 44.9, .blender = true}, false, false, false},
        {"bridge silent, busy, no Blender", {.cpu = 90}, false, false, false},
        {"preview queue running hides a busy Blender", {.cpu = 90, .blender = true, .queue_running = true}, false, false, true},
        {"preview worker hides a busy Blender", {.cpu = 90, .blender = true, .worker = true}, false, false, true},
        {"the bridge still wins over preview rendering",
         {.cpu = 90, .blender = true, .queue_running = true, .bridge = rendering}, true, false, true},
        {"3ds Max without a live status, busy", {.cpu = 80, .max = true}, false, true, false},
        {"3ds Max without a live status, quiet", {.cpu = 10, .max = true}, false, false, false},
        {"live status says not rendering", {.cpu = 80, .max = true, .live_max_rendering = false}, false, false, false},
        {"live status says rendering", {.cpu = 1, .max = true, .live_max_rendering = true}, false, true, false},
        {"unreadable queue, worker decides",
         {.queue_running = std::unexpected(std::string("渲染队列正在更新，请稍后重试。")), .worker = true}, false, false, true},
        {"queue not running, worker idle", {.queue_running = false, .worker = false}, false, false, false},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        const auto sampled = collect(c.readings);
        const std::string errors = ::testing::internal::GetCapturedStderr();
        const auto& s = sampled.snapshot;
        EXPECT_EQ(s.blender_rendering, c.blender_rendering) << c.label;
        EXPECT_EQ(s.max_rendering, c.max_rendering) << c.label;
        EXPECT_EQ(s.preview_rendering, c.preview_rendering) << c.label;
        EXPECT_EQ(s.blender_running, c.readings.blender) << c.label;
        EXPECT_EQ(s.max_running, c.readings.max) << c.label;
        // The connection flag depends on a status being present, not on what that status says
        // about rendering.
        EXPECT_EQ(s.max_bridge_connected, c.readings.live_max_rendering.has_value()) << c.label;
        // The collector passes on whether it found the 3ds Max process, and it asks even when the
        // process is not running.
        EXPECT_EQ(sampled.live_asked_with, c.readings.max) << c.label;
        // A queue error does not fail the snapshot: its text goes to stderr as a single line and
        // the worker's answer decides the preview flag. In every other row stderr must stay empty.
        EXPECT_EQ(errors, c.readings.queue_running ? "" : c.readings.queue_running.error() + "\n") << c.label;
    }
}

TEST(PerformanceSnapshot, CopiesTheReadings) {
    const auto sampled = collect({.cpu = 12.5, .gpu = 33, .gpu_available = true});
    // Comparing the text rather than parsed JSON also fixes the key order and the number format,
    // such as 33.0 for a whole percentage.
    EXPECT_EQ(vantorel::json::to_compact(sampled.snapshot),
              R"({"sampledAt":1234,"cpuName":"CPU X","cpuPercent":12.5,"gpuName":"GPU Y","gpuPercent":33.0,)"
              R"("gpuAvailable":true,"memoryUsedBytes":3,"memoryTotalBytes":8,"blenderRunning":false,)"
              R"("blenderRendering":false,"maxRunning":false,"maxBridgeConnected":false,"maxRendering":false,)"
              R"("previewRendering":false})");
    // Blender under its name on this system and its Windows name, then 3ds Max.
    EXPECT_EQ(sampled.asked, (std::vector<std::string>{"blender", "blender.exe", "3dsmax.exe"}));
}

// The worker counts as rendering only while its flag is set and the queue is readable and not
// paused.
TEST(PerformanceSnapshot, PreviewWorkerFlagsUnderTheQueueLock) {
    auto& active = vantorel::preview::local_preview_worker_active();
    // The flag is shared by the whole process, so a value left by another test would make the
    // checks below meaningless.
    ASSERT_FALSE(active.load());
    EXPECT_FALSE(system::preview_worker_rendering());
    active.store(true);
    EXPECT_TRUE(system::preview_worker_rendering());
    (*vantorel::preview::local_preview_queue().lock())->paused = true;
    EXPECT_FALSE(system::preview_worker_rendering());
    (*vantorel::preview::local_preview_queue().lock())->paused = false;
    // A poisoned queue is never repaired: poison it in a child process of its own.
    EXPECT_EXIT(
        {
            vantorel::preview::local_preview_queue().poison_for_test();
            std::exit(system::preview_worker_rendering() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
    // Cleared only after the child process has run: there the flag is still set and the queue is
    // not paused, so its exit code 0 comes from the poisoned queue alone.
    active.store(false);
}

// A sampler that throws does not make the command fail. The idle fallback reports full load, 100
// percent for CPU and GPU with zero idle seconds, while the performance fallback reports zeros and
// generic device names.
TEST(SnapshotCommands, FailedTasksAnswerTheFallbackRecords) {
    vantorel::test::CommandRunner runner([](vantorel::commands::CommandRegistry& registry) {
        system::register_snapshot_commands(
            registry, []() -> SystemIdleSnapshot { throw std::runtime_error("no sample"); },
            []() -> SystemPerformanceSnapshot { throw std::runtime_error("no snapshot"); });
    });
    EXPECT_EQ(runner.call("system_idle_snapshot", nlohmann::json::object()).text,
              R"({"idleSeconds":0,"cpuPercent":100.0,"gpuPercent":100.0,"gpuAvailable":false})");
    const auto performance = runner.call("system_performance_snapshot", nlohmann::json::object());
    ASSERT_TRUE(performance.ok) << performance.text;
    auto answer = nlohmann::json::parse(performance.text);
    // Even the fallback record carries a real clock time, so it is checked against a lower bound
    // and then removed before the exact comparison.
    EXPECT_GT(answer["sampledAt"].get<std::uint64_t>(), 1'700'000'000u);
    answer.erase("sampledAt");
    EXPECT_EQ(answer, nlohmann::json::parse(R"({"cpuName":"处理器","cpuPercent":0.0,"gpuName":"显卡","gpuPercent":0.0,
        "gpuAvailable":false,"memoryUsedBytes":0,"memoryTotalBytes":0,"blenderRunning":false,"blenderRendering":false,
        "maxRunning":false,"maxBridgeConnected":false,"maxRendering":false,"previewRendering":false})"));
    runner.shell()->shutdown();
}

// Real values depend on the machine, so only their ranges are checked.
TEST(SnapshotCommands, RealSamplesThroughTheDispatcher) {
    vantorel::test::CommandRunner runner(system::register_commands);
    const auto idle = runner.call("system_idle_snapshot", nlohmann::json::object());
    ASSERT_TRUE(idle.ok) << idle.text;
    const auto sample = nlohmann::json::parse(idle.text);
    EXPECT_GE(sample["cpuPercent"].get<double>(), 0.0);
    EXPECT_LE(sample["cpuPercent"].get<double>(), 100.0);
    const auto performance = runner.call("system_performance_snapshot", nlohmann::json::object());
    ASSERT_TRUE(performance.ok) << performance.text;
    EXPECT_GT(nlohmann::json::parse(performance.text)["memoryTotalBytes"].get<std::uint64_t>(), 0u);
    runner.shell()->shutdown();
}

}  // namespace
