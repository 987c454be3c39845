/*
 * Fills the command table: the command groups add their own entries, then two commands are bound
 * here directly to functions of the main window and the desktop icon menu.
 */
#include "app/register_commands.hpp"

#include <memory>

#include "app/auto_start.hpp"
#include "app/desktop_icon_shortcut.hpp"
#include "app/main_window.hpp"
#include "app/shell_commands.hpp"
#include "app/tray.hpp"
#include "app/window_behavior.hpp"
#include "app/window_commands.hpp"
#include "app/window_layout.hpp"
#include "commands/command_registry.hpp"

namespace vantorel::app {

void register_commands(commands::CommandRegistry& registry) {
    // Shared ownership lets the shell commands keep the launcher after this function returns.
    register_shell_commands(registry, std::make_shared<const platform::DesktopLauncher>());
    register_window_commands(registry);
    register_auto_start_commands(registry);
    register_window_layout_commands(registry);
    register_desktop_icon_shortcut_commands(registry);
    registry.sync("minimize_main_window", {}, commands::sync_on_pool,
                  [](platform::WindowPtr window, platform::State<WindowBehaviorState> behavior,
                     platform::AppHandle& app) { return minimize_main_window(app, *window, *behavior); });
    // The listed names stand for the two doubles, in order; as both have the same type, swapping
    // them would compile and exchange the coordinates.
    registry.sync("show_desktop_icon_context_menu", {"x", "y"}, commands::sync_on_pool,
                  [](platform::WindowPtr window, double x, double y, platform::AppHandle& app) {
                      return show_desktop_icon_context_menu(app, *window, x, y);
                  });
}

}  // namespace vantorel::app
