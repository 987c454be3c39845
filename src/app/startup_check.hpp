// The start-up visibility check: 700 ms after a normal launch, makes sure the main window is
// really on screen.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/main_window.hpp"
#include "platform/shell.hpp"

namespace vantorel::app {

inline constexpr std::chrono::milliseconds startup_check_delay{700};

// What the check acts through; `startup_visibility_check` wires the real services, tests inject
// theirs.
struct StartupCheckServices {
    std::function<void(std::chrono::milliseconds)> sleep_for;
    // The window "main", or null.
    std::function<platform::WindowPtr()> main_window;
    std::function<void(std::string_view stage, const platform::Window&)> log_state;
    std::function<std::expected<WindowVisibility, std::string>(const platform::Window&)> read_visibility;
    // Shows the main window; its result is ignored.
    std::function<void()> show_main_window;
    std::string application_identifier;
};

// Waits, then shows the main window when it is hidden or minimised (an unreadable state counts as
// hidden), or always in the developer-test build. No main window ends the check quietly.
void run_startup_visibility_check(const StartupCheckServices& services);

// The body of the runtime thread that `spawn_startup_check` starts.
void startup_visibility_check(std::shared_ptr<platform::AppHandle> app);

}  // namespace vantorel::app
