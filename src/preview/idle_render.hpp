// Idle rendering: the switch that lets the render queue run while the machine is idle, and the
// watcher that looks for such moments.
#pragma once

#include <atomic>
#include <memory>
#include <stop_token>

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

// Thread body: runs until the process ends, looking every 5 s while idle rendering is on. The
// render-queue run it may start comes with the render queue; until then a check does nothing.
// Runs until `stop` is set.
void idle_render_watcher(std::shared_ptr<platform::AppHandle> app, std::shared_ptr<IdleRenderState> state,
                         std::stop_token stop);

}  // namespace vantorel::preview
