/*
 * Assembles one performance snapshot from a set of replaceable source functions, called one after
 * another. Measurements are copied first, then the render flags are settled: a direct answer from
 * a bridge or the queue wins, and machine load serves as the guess when there is none. The preview
 * flag must be settled before the Blender one, whose guess depends on it. Fixed records are built
 * here too, for callers whose sampling task fails.
 */
#include "system/performance_snapshot.hpp"

#include <iostream>

#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/process_query.hpp"
#include "dcc/max_bridge_status.hpp"
#include "preview/files/render_queue_store.hpp"
#include "preview/local_preview_queue.hpp"
#include "system/system_activity.hpp"

namespace vantorel::system {

bool machine_is_busy(const SystemIdleSnapshot& activity) {
    // The threshold itself counts as busy. With the processor at 30 and graphics at 60, the
    // machine is busy only if the graphics load was measured.
    return activity.cpu_percent >= busy_threshold_percent ||
           (activity.gpu_available && activity.gpu_percent >= busy_threshold_percent);
}

dcc::BridgeRenderState probe_blender_bridge_rendering() { return dcc::probe_bridge_rendering(); }

bool preview_worker_rendering() {
    // The lock is held until the return, so `paused` cannot change under the queue's lock while
    // the worker flag is read.
    auto queue = preview::local_preview_queue().lock();
    if (!queue) return false;
    return preview::local_preview_worker_active().load() && !(*queue)->paused;
}

PerformanceSources production_performance_sources() {
    PerformanceSources sources;
    sources.sample_activity = [] { return sample_system_activity(); };
    sources.memory = [] { return physical_memory_usage(); };
    sources.hardware_names = [] { return hardware_names(); };
    sources.process_running = [](std::string_view name) { return base::is_process_running_by_name(name); };
    sources.live_max_status = [](bool max_running) { return dcc::read_live_max_bridge_status(max_running); };
    sources.render_queue_running = []() -> std::expected<bool, std::string> {
        // The active workspace is looked up at each call, so a change of workspace is followed by
        // the next snapshot.
        auto store = preview::load_workspace_render_queue(base::active_workspace());
        if (!store) return std::unexpected(std::move(store.error()));
        return store->running;
    };
    sources.preview_worker_rendering = [] { return preview_worker_rendering(); };
    sources.probe_blender = [] { return probe_blender_bridge_rendering(); };
    sources.unix_seconds = [] { return base::unix_time_seconds(); };
    return sources;
}

SystemPerformanceSnapshot collect_system_performance_snapshot(const PerformanceSources& sources) {
    const SystemIdleSnapshot activity = sources.sample_activity();
    const MemoryUsage memory = sources.memory();
    const HardwareNames names = sources.hardware_names();

    SystemPerformanceSnapshot snapshot;
    snapshot.cpu_name = names.processor;
    snapshot.cpu_percent = activity.cpu_percent;
    snapshot.gpu_name = names.graphics_adapter;
    snapshot.gpu_percent = activity.gpu_percent;
    snapshot.gpu_available = activity.gpu_available;
    snapshot.memory_used_bytes = memory.used_bytes;
    snapshot.memory_total_bytes = memory.total_bytes;
    // Once one name has matched, the remaining names are not queried.
    for (const auto name : blender_process_names) snapshot.blender_running = snapshot.blender_running || sources.process_running(name);
    snapshot.max_running = sources.process_running(dcc::max_process_name);

    const auto live_max = sources.live_max_status(snapshot.max_running);
    // Connected means that a status came back, whatever it says about rendering.
    snapshot.max_bridge_connected = live_max.has_value();

    const auto queue_running = sources.render_queue_running();
    if (queue_running && *queue_running) {
        snapshot.preview_rendering = true;
    } else {
        if (!queue_running) std::cerr << queue_running.error() << '\n';
        // The worker is asked only when the queue is stopped or unreadable, so a queue error does
        // not hide a running preview.
        snapshot.preview_rendering = sources.preview_worker_rendering();
    }

    const auto blender = sources.probe_blender();
    const bool busy = machine_is_busy(activity);
    switch (blender) {
    case dcc::BridgeRenderState::rendering: snapshot.blender_rendering = true; break;
    case dcc::BridgeRenderState::not_rendering: snapshot.blender_rendering = false; break;
    case dcc::BridgeRenderState::unknown:
        // Load during a preview is not credited to the open Blender: with Blender running, the
        // processor at 80 and a preview active, the flag stays false.
        snapshot.blender_rendering = snapshot.blender_running && busy && !snapshot.preview_rendering;
        break;
    }
    // A live status overrides the load: if it reports no rendering, the flag is false even at 90
    // percent.
    snapshot.max_rendering = live_max ? live_max->rendering : snapshot.max_running && busy;
    snapshot.sampled_at = sources.unix_seconds();
    return snapshot;
}

SystemPerformanceSnapshot collect_system_performance_snapshot() {
    return collect_system_performance_snapshot(production_performance_sources());
}

// The processor value of 100 makes machine_is_busy true, so a failed sample does not pass for an
// idle machine. The graphics value has no say there, being marked as not measured.
SystemIdleSnapshot failed_idle_snapshot() { return SystemIdleSnapshot{0, 100.0, 100.0, false}; }

SystemPerformanceSnapshot failed_performance_snapshot(std::uint64_t now) {
    SystemPerformanceSnapshot snapshot;
    snapshot.sampled_at = now;
    snapshot.cpu_name = "处理器";
    snapshot.gpu_name = "显卡";
    return snapshot;
}

}  // namespace vantorel::system
