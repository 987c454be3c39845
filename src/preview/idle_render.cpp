#include "preview/idle_render.hpp"

#include <chrono>

#include "platform/shell.hpp"

namespace vantorel::preview {

void idle_render_watcher(std::shared_ptr<platform::AppHandle> app, std::shared_ptr<IdleRenderState> state,
                         std::stop_token stop) {
    (void)app;
    while (platform::wait_unless_stopped(stop, std::chrono::seconds(idle_render_check_seconds))) {
        if (!state->enabled.load()) continue;
        // Nothing to check yet: the render queue's idle run is not part of this program so far.
    }
}

}  // namespace vantorel::preview
