// The performance snapshot: names, memory and the render activity of Blender, 3ds Max and the
// system's own preview rendering. The dashboard reads it; the shutdown plans use its three
// rendering flags.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "dcc/bridge_protocol.hpp"
#include "records/render_records.hpp"
#include "records/system_records.hpp"
#include "system/hardware_names.hpp"
#include "system/system_readers.hpp"

namespace vantorel::system {

// The machine is busy with at least this share of processor time, or of the graphics adapter
// when that was measured.
inline constexpr double busy_threshold_percent = 45.0;

bool machine_is_busy(const SystemIdleSnapshot& activity);

// The image names whose processes count as a running Blender: Blender's own on this system and
// the Windows one (3ds Max: dcc::max_process_name).
inline constexpr std::string_view blender_process_names[] = {"blender", "blender.exe"};

// Where the snapshot's readings come from; production_performance_sources() gives the real ones,
// tests replace members.
struct PerformanceSources {
    std::function<SystemIdleSnapshot()> sample_activity;  // sample_system_activity
    std::function<MemoryUsage()> memory;                  // physical_memory_usage
    std::function<HardwareNames()> hardware_names;        // read once per process
    std::function<bool(std::string_view)> process_running;
    // The live 3ds Max bridge status, asked with whether 3ds Max runs.
    std::function<std::optional<MaxBridgeRuntimeStatus>(bool)> live_max_status;
    // `running` of the active workspace's render queue, or the queue's read error.
    std::function<std::expected<bool, std::string>()> render_queue_running;
    // The local preview worker is active and not paused (false when its lock is poisoned).
    std::function<bool()> preview_worker_rendering;
    // The Blender bridge's `rendering` (probe_blender_bridge_rendering).
    std::function<dcc::BridgeRenderState()> probe_blender;
    std::function<std::uint64_t()> unix_seconds;
};

PerformanceSources production_performance_sources();

// Whether the Blender behind the bridge renders: the bridge's /health, 650 ms at most; unknown
// when there is no client, no session token, no answer or no Boolean `rendering`.
dcc::BridgeRenderState probe_blender_bridge_rendering();

// The local preview worker's flags, read under the preview queue's lock: active and not paused;
// false when the lock is poisoned.
bool preview_worker_rendering();

// In order: the activity sample, memory and names; whether Blender and 3ds Max run; the live
// 3ds Max status; preview activity (the active workspace's render queue runs, or, when it does not
// or cannot be read, the preview worker renders; a read error goes to standard error); the Blender
// probe. `blenderRendering` is the probe's answer, or when unknown: Blender runs, the machine is
// busy and no preview rendering runs. `maxRendering` is the live status's `rendering`, or without
// one: 3ds Max runs and the machine is busy. `sampledAt` is taken last.
SystemPerformanceSnapshot collect_system_performance_snapshot(const PerformanceSources& sources);
SystemPerformanceSnapshot collect_system_performance_snapshot();

// The answers of the snapshot commands when their task fails: a busy machine for the activity
// sample (0, 100, 100, not measured); names "处理器" and "显卡", zeros and every flag false,
// taken at `now`, for the performance snapshot.
SystemIdleSnapshot failed_idle_snapshot();
SystemPerformanceSnapshot failed_performance_snapshot(std::uint64_t now);

}  // namespace vantorel::system
