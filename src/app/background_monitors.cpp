#include "app/background_monitors.hpp"

#include <system_error>
#include <thread>
#include <utility>

namespace vantorel::app {

void spawn_idle_render_monitor(std::shared_ptr<platform::AppHandle> app, std::shared_ptr<IdleRenderState> state) {
    // A thread the system refuses leaves the start going without this watcher.
    try {
        std::thread(preview::idle_render_watcher, std::move(app), std::move(state)).detach();
    } catch (const std::system_error&) {
    }
}

void spawn_shutdown_plan_monitor(std::shared_ptr<platform::AppHandle> app, std::shared_ptr<ShutdownManagerState> state) {
    try {
        std::thread(system::shutdown_plan_watcher, std::move(app), std::move(state)).detach();
    } catch (const std::system_error&) {
    }
}

}  // namespace vantorel::app
