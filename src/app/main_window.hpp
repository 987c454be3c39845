// The main window's services used at start-up: showing it, reading whether it is on screen, the
// developer-test window log and the start of the start-up visibility check.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/shell.hpp"

namespace vantorel::app {

inline constexpr std::string_view main_window_label = "main";

struct WindowVisibility {
    bool visible = false;
    bool minimized = false;
};

// (visible, minimised) of the window, or the window shell's error text.
std::expected<WindowVisibility, std::string> read_window_visibility(const platform::Window& window);

// Brings the window "main" to the front; success or a message.
std::expected<void, std::string> show_main_window(platform::AppHandle& app);

// Developer-test build only: records the window's state at a start-up stage. Never fails.
void log_startup_window_state(platform::AppHandle& app, std::string_view stage, const platform::Window& window);

// Starts the detached thread of the start-up visibility check. Never fails.
void spawn_startup_check(std::shared_ptr<platform::AppHandle> app);

}  // namespace vantorel::app
