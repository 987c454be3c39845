#include "app/main_window.hpp"

#include <thread>

#include "app/app_identity.hpp"
#include "app/startup_check.hpp"

namespace vantorel::app {

// Minimal until the window shell reports and changes window states: the shell interface cannot
// tell yet whether a window is visible, so the state counts as unreadable.
std::expected<WindowVisibility, std::string> read_window_visibility(const platform::Window& window) {
    return std::unexpected("the shell cannot report the state of window " + window.label());
}

// Minimal until the window shell can show windows: records the two stages around the show.
std::expected<void, std::string> show_main_window(platform::AppHandle& app) {
    const auto window = app.get_window(main_window_label);
    if (window) log_startup_window_state(app, "before-show", *window);
    if (window) log_startup_window_state(app, "after-show", *window);
    return {};
}

// Minimal: the window log of the developer-test build needs the window states that the shell
// does not report yet; every other build writes nothing by design.
void log_startup_window_state(platform::AppHandle&, std::string_view, const platform::Window&) {}

void spawn_startup_check(std::shared_ptr<platform::AppHandle> app) {
    try {
        std::thread([app = std::move(app)]() mutable { startup_visibility_check(std::move(app)); }).detach();
    } catch (const std::system_error&) {
        // A thread that cannot be started leaves the window as it is.
    }
}

}  // namespace vantorel::app
