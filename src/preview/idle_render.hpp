// Idle rendering: the switch that lets the render queue run while the machine is idle, and the
// watcher that looks for such moments.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "records/render_records.hpp"
#include "records/system_records.hpp"

namespace vantorel::platform {
class AppHandle;
}

namespace vantorel::preview {

// Managed state: whether idle rendering is on; off at start.
struct IdleRenderState {
    std::atomic<bool> enabled{false};
};

// How often the watcher looks.
inline constexpr int idle_render_check_seconds = 5;
// A sample is idle with at least this many seconds since the last input, a CPU at most this busy
// and, when it could be read, a GPU at most this busy; the third idle sample in a row starts a run.
inline constexpr std::uint64_t idle_render_min_idle_seconds = 180;
inline constexpr double idle_render_max_cpu_percent = 8.0;
inline constexpr double idle_render_max_gpu_percent = 5.0;
inline constexpr int idle_render_samples_before_start = 3;

// What the watcher calls outside this layer. The sampler and the window are given by the
// application; the start defaults to start_render_queue_run and the wait to
// platform::wait_unless_stopped.
struct IdleRenderServices {
    // Waits or until `stop` is set: false when it was set.
    std::function<bool(std::stop_token, std::chrono::milliseconds)> wait;
    // The activity sample (sample_system_activity); without one nothing is ever idle.
    std::function<SystemIdleSnapshot()> sample;
    std::function<std::expected<ResourceRenderQueueStore, std::string>(platform::AppHandle&, std::string_view,
                                                                        const ResourceRenderOptions&)>
        start;
    // Brings the main window to the front; its failure is ignored.
    std::function<void(platform::AppHandle&)> show_main_window;
};

// One check after the wait: the switch, the active workspace's queue, the activity sample and the
// count of idle samples in a row (`idle_count`, 0 after every start attempt).
void idle_render_check(platform::AppHandle& app, const IdleRenderState& state, const IdleRenderServices& services,
                       int& idle_count);

// Thread body: every 5 s one idle_render_check, until `stop` is set.
void idle_render_watcher(std::shared_ptr<platform::AppHandle> app, std::shared_ptr<IdleRenderState> state,
                         std::stop_token stop, IdleRenderServices services);

}  // namespace vantorel::preview
