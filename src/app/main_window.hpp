// The main window ("main"): bringing it to the front, taking it away (hidden to the tray or
// minimised), closing it, its default size on the current monitor, its event handler (close to
// the tray or exit, the minimise and focus bookkeeping behind "coupon-reminder-window-opened"),
// reading whether it is on screen, the developer-test build's start-up window log and the start of
// the start-up visibility check.
//
// The main window is looked up by its label each time it is needed; nothing here holds it.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.hpp"

namespace vantorel::app {

struct WindowBehaviorState;

inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view coupon_reminder_event = "coupon-reminder-window-opened";

struct WindowVisibility {
    bool visible = false;
    bool minimized = false;
    bool operator==(const WindowVisibility&) const = default;
};

// (visible, minimised) of the window, read from its native handle, or the window shell's error
// text when the handle cannot be had.
std::expected<WindowVisibility, std::string> read_window_visibility(const platform::Window& window);

// The identifier of the running application: its configuration's, or this build's when the shell
// has no configuration.
std::string running_application_identifier(const platform::AppHandle& app);
// True exactly in the developer-test build (identifier compared byte for byte). Only it writes the
// start-up window log, centres the main window when showing it and re-shows it unconditionally
// in the start-up check.
bool is_devtest_application(const platform::AppHandle& app);

// Brings the window "main" to the front: the default size and stored position (unless it is
// maximised or single-screen mode is on), show, unminimise, raise and activate, clear the
// drag-away flag, sync the desktop icon, focus. Emits "coupon-reminder-window-opened" when the
// window was hidden or minimised before and is on screen afterwards. Success; the shell's text of
// a failed show, unminimise, focus or visibility read; or "主窗口显示失败：visible=…, minimized=…"
// when the window is still hidden or minimised. Without a main window the program is restarted
// and nothing else happens.
std::expected<void, std::string> show_main_window(platform::AppHandle& app);

// show_main_window for callers nobody answers (tray, deep links, start-up): a failure is logged.
void show_main_window_or_log(platform::AppHandle& app);

// Pauses the input-method guard as every quit does, then ends the program.
void quit_pausing_input_method_guard(platform::AppHandle& app);

// Takes the window away: clears the drag-away flag, stores its geometry, shows the desktop icon,
// then hides it (to_tray) or minimises it. Success or the shell's error text.
std::expected<void, std::string> hide_main_window(platform::AppHandle& app, platform::Window& window, bool to_tray);

// The default main-window size in logical pixels for a monitor: its work area divided by its scale
// (at least 0.5) less 24, clamped to 640..1200 by 520..720 and rounded half away from zero;
// 1200 x 720 without a monitor.
platform::WindowSize default_main_window_size(const std::optional<platform::Monitor>& monitor);

// Makes the window not resizable by the user and gives it the default size for its monitor (else
// the primary one); every failure is ignored.
void apply_default_main_window_size(platform::Window& window);

// The command `minimize_main_window`: takes the invoking window away, hidden when `minimizeToTray`
// is on (or its lock is poisoned), minimised otherwise.
std::expected<void, std::string> minimize_main_window(platform::AppHandle& app, platform::Window& window,
                                                      WindowBehaviorState& behavior);

// The close rule of the main window, one for both ways of closing it. `close_request` is the
// window's close-request event (the title bar, the task bar, Alt+F4), null for the command
// `close_main_window`. The command first clears the drag-away flag; a close request is always
// prevented. With `closeToTray` off the input-method guard is paused (the program is ending) and
// the program exits with code 0; with it on (or its lock poisoned) the geometry is stored, the
// desktop icon shown and the window hidden. The command answers a failed hide with the shell's
// text; for a close request that failure is ignored.
std::expected<void, std::string> apply_main_window_close_rule(platform::AppHandle& app, platform::Window& window,
                                                              WindowBehaviorState& behavior,
                                                              const platform::WindowEvent* close_request);

// The main window's event handler. `coupon_reminder_pending` belongs to the handler alone: set
// when the window is minimised (resized to 0 x 0, or resized and reporting minimised), taken in
// one swap when it gains focus, which then emits "coupon-reminder-window-opened". Focus gained
// also syncs the desktop icon; a close request follows the close rule. Other events are ignored.
void handle_main_window_event(platform::AppHandle& app, platform::Window& window, WindowBehaviorState& behavior,
                              std::atomic<bool>& coupon_reminder_pending, const platform::WindowEvent& event);

// Where the developer-test build writes its start-up window log: the folder named after the
// application identifier in the user's state folder ($XDG_STATE_HOME, else ~/.local/state);
// none when no home can be found.
std::optional<std::filesystem::path> startup_window_log_folder(std::string_view identifier);

// Developer-test build only: appends one line with the window's state at a start-up stage to
// startup-window.log. Never fails; does nothing in every other build.
void log_startup_window_state(platform::AppHandle& app, std::string_view stage, const platform::Window& window);

// Starts the start-up visibility check on a runtime thread and returns at once. Never fails.
void spawn_startup_check(std::shared_ptr<platform::AppHandle> app);

}  // namespace vantorel::app
