#include "app/startup_check.hpp"

#include "app/app_identity.hpp"

namespace vantorel::app {

void run_startup_visibility_check(const StartupCheckServices& services) {
    services.sleep_for(startup_check_delay);
    const platform::WindowPtr window = services.main_window();
    if (!window) return;
    services.log_state("startup-check", *window);
    const WindowVisibility state = services.read_visibility(*window).value_or(WindowVisibility{});
    if (state.minimized || !state.visible || is_devtest_identifier(services.application_identifier))
        services.show_main_window();
    services.log_state("startup-check-complete", *window);
}

void startup_visibility_check(std::shared_ptr<platform::AppHandle> app) {
    StartupCheckServices services;
    // The application's clock: a shell for tests may advance a virtual one instead of waiting.
    services.sleep_for = [&app](std::chrono::milliseconds delay) { app->sleep_for(delay); };
    // A program that began to exit during the wait (the sleep ends at the runtime's stop) leaves
    // its window alone, as if it had none.
    services.main_window = [&app]() -> platform::WindowPtr {
        if (app->runtime().stop_token().stop_requested()) return nullptr;
        return app->get_window(main_window_label);
    };
    services.log_state = [&app](std::string_view stage, const platform::Window& window) {
        log_startup_window_state(*app, stage, window);
    };
    services.read_visibility = [](const platform::Window& window) { return read_window_visibility(window); };
    services.show_main_window = [&app] { show_main_window_or_log(*app); };
    services.application_identifier = running_application_identifier(*app);
    run_startup_visibility_check(services);
}

}  // namespace vantorel::app
