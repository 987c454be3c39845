/*
 * Starts the program's background work on the application's runtime. Each function moves shared
 * ownership of what its thread needs into the closure, so those objects outlive the call that
 * started it. The two watchers ignore a refused start, whereas the general helper reports it to
 * its caller. The runtime's stop token is handed on to each body, which is how the work learns
 * that it should end.
 */
#include "app/background_monitors.hpp"

#include <utility>

#include "app/main_window.hpp"
#include "system/system_activity.hpp"

namespace vantorel::app {

void spawn_idle_render_monitor(std::shared_ptr<platform::AppHandle> app, std::shared_ptr<IdleRenderState> state) {
    // A thread the system refuses leaves the start going without this watcher.
    auto& runtime = app->runtime();
    (void)runtime.spawn_thread("idle render watcher",
                               [app = std::move(app), state = std::move(state)](std::stop_token stop) {
                                   preview::IdleRenderServices services;
                                   services.sample = [] { return system::sample_system_activity(); };
                                   services.show_main_window = [](platform::AppHandle& shown) {
                                       (void)show_main_window(shown);
                                   };
                                   preview::idle_render_watcher(app, state, std::move(stop), std::move(services));
                               });
}

void spawn_shutdown_plan_monitor(std::shared_ptr<platform::AppHandle> app, std::shared_ptr<ShutdownManagerState> state) {
    // Fetched while app still holds the handle; the next statement moves it into the closure.
    auto& runtime = app->runtime();
    (void)runtime.spawn_thread("shutdown plan watcher",
                               [app = std::move(app), state = std::move(state)](std::stop_token stop) {
                                   // Bringing the window forward is a courtesy: the plan goes on without it.
                                   auto show = [](platform::AppHandle& shown) { (void)show_main_window(shown); };
                                   system::shutdown_plan_watcher(app, state, std::move(stop), std::move(show));
                               });
}

bool spawn_app_thread(platform::AppHandle& app, std::string name, AppThreadBody body) {
    auto owner = app.shared_handle();
    // Without shared ownership the thread could not keep the application alive, so nothing is
    // started.
    if (!owner) return false;
    auto& runtime = owner->runtime();
    // The closure is mutable because AppThreadBody can only be called through a non-const object.
    return runtime.spawn_thread(std::move(name),
                                [owner = std::move(owner), body = std::move(body)](std::stop_token stop) mutable {
                                    body(*owner, std::move(stop));
                                });
}

}  // namespace vantorel::app
