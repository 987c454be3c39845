// The tray icon ("vantorel") and its menu, which also opens as the desktop icon's context menu:
// building the menu from the state it shows, creating the icon, rebuilding the menu, and handling
// menu choices and clicks on the icon.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/shell.hpp"

namespace vantorel::app {

inline constexpr std::string_view tray_icon_id = "vantorel";
inline constexpr std::string_view tray_tooltip = "Vantorel Manager";
inline constexpr std::string_view native_menu_action_event = "native-menu-action";

// The tray menu as it stands: desktop-icon.json (read afresh) and the English lock decide the
// labels, the size items and their check mark. The shell's menu error when an item cannot be
// built.
std::expected<platform::Menu, std::string> build_tray_menu(platform::AppHandle& app);

// Builds the menu and creates the tray icon; success or the shell's menu or tray error. The icon
// stays registered with the shell for the application's life and is found by its identifier.
std::expected<void, std::string> create_tray_icon(platform::AppHandle& app);

// Gives the tray icon a freshly built menu; without the icon, or when building or setting the menu
// fails, the old menu stays. Callable from any thread.
void refresh_tray_menu(platform::AppHandle& app);

// Stores the desktop icon's size ("small", "medium", "large"; anything else is "small"), resizes
// the icon window and rebuilds the menu. Failures are ignored.
void set_desktop_icon_size(platform::AppHandle& app, std::string_view size);

// Switches the desktop icon off or on: stores the flipped visibility, hides the icon or brings it
// in line with the main window, and rebuilds the menu. Failures are ignored.
void toggle_desktop_icon(platform::AppHandle& app);

// Shows the main window; only when that worked, tells every window "native-menu-action" with the
// action as a JSON string.
void show_main_window_and_emit_menu_action(platform::AppHandle& app, std::string_view action);

// The one handler of menu choices, from the tray and from the context menu alike. Unknown ids are
// ignored; no failure reaches the user.
void handle_tray_menu_event(platform::AppHandle& app, const std::string& item_id);

// The one handler of the tray icon's mouse events: the left button's release and a left double
// click show the main window; everything else is ignored.
void handle_tray_icon_event(platform::AppHandle& app, const platform::TrayEvent& event);

// The command `show_desktop_icon_context_menu`: pops the tray menu up over the desktop-icon window
// at the logical point (x, y), negative or non-numeric coordinates raised to 0.
// "桌面悬浮图标窗口不可用" from any other window; the shell's text when building or popping up
// fails.
std::expected<void, std::string> show_desktop_icon_context_menu(platform::AppHandle& app,
                                                                platform::Window& window, double x, double y);

}  // namespace vantorel::app
