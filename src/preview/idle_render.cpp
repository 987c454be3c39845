#include "preview/idle_render.hpp"

#include <chrono>
#include <thread>

namespace vantorel::preview {

void idle_render_watcher(std::shared_ptr<platform::AppHandle> app, std::shared_ptr<IdleRenderState> state) {
    (void)app;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(idle_render_check_seconds));
        if (!state->enabled.load()) continue;
        // Nothing to check yet: the render queue's idle run is not part of this program so far.
    }
}

}  // namespace vantorel::preview
