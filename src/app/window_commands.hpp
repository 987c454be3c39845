// The nine commands that the dispatcher carries out itself: moving, maximising, showing, hiding
// and closing the main window and the desktop icon for the front end, handing out the ComfyUI
// download link of the command line, and signing out locally.
//
// Each state lock is held only to read or take one value and is released before any window
// operation, any service call and the answer; no command holds two locks.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "app/window_behavior.hpp"
#include "platform/shell.hpp"
#include "records/account_records.hpp"
#include "records/settings_records.hpp"

namespace vantorel::commands {
class CommandRegistry;
}

namespace vantorel::app {

using CommandResult = std::expected<void, std::string>;

// Signed 32-bit arithmetic that stops at -2147483648 and 2147483647 instead of wrapping.
std::int32_t saturating_sub_i32(std::int32_t a, std::int32_t b);
std::int32_t saturating_add_i32(std::int32_t a, std::int32_t b);

// Empties the access token, then deletes the stored refresh token through `delete_refresh_token`;
// its message is the answer, the access token stays cleared.
CommandResult clear_client_authentication(const std::function<CommandResult()>& delete_refresh_token);

CommandResult start_drag_main_window(const platform::WindowPtr& window);
CommandResult start_drag_desktop_icon(const platform::WindowPtr& window);
CommandResult toggle_maximize_main_window(const platform::WindowPtr& window);
CommandResult close_main_window(const platform::WindowPtr& window, platform::AppHandle& app,
                                WindowBehaviorState& behavior);
CommandResult toggle_main_window_from_icon(platform::AppHandle& app, WindowBehaviorState& behavior);
std::expected<bool, std::string> show_main_window_after_startup(platform::AppHandle& app,
                                                                const StartupVisibilityState& startup);
std::optional<ComfyUiDownloadDeepLink> take_comfyui_download_deep_link(ComfyUiDownloadDeepLinkState& state);
CommandResult align_single_screen_window_button(const platform::WindowPtr& window, const SingleScreenButtonCenter& center);

// Attaches the nine bodies to the command table.
void register_window_commands(commands::CommandRegistry& registry);

}  // namespace vantorel::app
