// The desktop-icon window ("desktop-icon"): its stored place, size and visibility
// (desktop-icon.json), its preparation at start-up, showing or hiding it in step with the main
// window, the threads that keep it on top and store its position, and the two cursor pollers of a
// resource drag (the drag-exit watcher and the drag-hint follower).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/app_config.hpp"
#include "platform/shell.hpp"
#include "records/settings_records.hpp"

namespace vantorel::app {

// desktop-icon.json in the configuration folder.
std::filesystem::path desktop_icon_settings_path();

// The stored settings; none when the file is missing or unreadable.
std::optional<DesktopIconPosition> load_desktop_icon_position();

// Writes the settings (keys x, y, visible, size; two-space indent), replacing the file
// atomically; the failure's text otherwise.
std::expected<void, std::string> save_desktop_icon_position(const DesktopIconPosition& position);

// Loads, changes and saves desktop-icon.json under the file's one lock, so that concurrent
// changes (a recorded move, the tray's toggle or size item, applied sync settings) never undo one
// another. `change` receives the stored settings, or `fallback` when none are stored; it runs
// with the lock held and must not call the shell. Returns the record as written, or the write's
// failure text.
std::expected<DesktopIconPosition, std::string> update_desktop_icon_position_file(
    const DesktopIconPosition& fallback, const std::function<void(DesktopIconPosition&)>& change);

// The same, with the fallback of `current_desktop_icon_position`: the icon window's current outer
// position (20, 20 when it cannot be read), visible, size "small".
std::expected<DesktopIconPosition, std::string> update_desktop_icon_position_file(
    platform::AppHandle& app, const std::function<void(DesktopIconPosition&)>& change);

// Logs a failed update of desktop-icon.json with the file's path; the icon then keeps showing the
// state it has, and the next update tries again.
void log_icon_settings_write(const std::expected<DesktopIconPosition, std::string>& written);

// "medium" and "large" as they are; every other text is "small".
std::string_view normalize_desktop_icon_size(std::string_view size);

// The icon's edge in logical pixels for a size word (normalised first): 44, 52 or 64.
double desktop_icon_edge(std::string_view size);

// The stored settings; when none are stored, the window's current outer position (20, 20 when the
// window is missing or its position unreadable), visible and size "small".
DesktopIconPosition current_desktop_icon_position(platform::AppHandle& app);

// Stores the window's outer position, keeping the stored visibility and size, when the window is
// visible and its position readable; failures are ignored.
void record_desktop_icon_window_position(platform::Window& window);

// Makes the window fixed-size and sizes it by the stored size word; failures are ignored.
void apply_desktop_icon_size(platform::Window& window);

// True when the centre of a window of this window's outer size (64 x 64 when unreadable) placed
// at the record's position lies on a work area, or when the monitors cannot be listed.
bool is_icon_position_on_screen(const platform::Window& window, const DesktopIconPosition& position);

// Applies a synced position (already clamped): when the window exists, a position whose window
// centre lies on no work area becomes the primary work area's corner plus 20 (when the shell
// reports a primary monitor) and the window moves there (the shell's error text on failure); then
// the position is stored, keeping the stored visibility and size. Answers the stored record.
std::expected<DesktopIconPosition, std::string> apply_synced_desktop_icon_position(platform::AppHandle& app,
                                                                                  DesktopIconSyncPosition position);

// Fills the drag helpers' hook with the window behaviour flags, the single-screen flag, the
// geometry store and the two pollers below.
void install_drag_window_hooks();

// Fills the library's desktop sync hook with the icon window's position and the apply above.
void install_desktop_icon_sync_hook();

// Sizes the window, places it at its stored position (when on screen) or near the primary
// monitor's work-area origin, installs its event handler, starts its top-most keeper and leaves
// it hidden. Never fails.
void setup_desktop_icon_window(platform::AppHandle& app);

// Shows the window (without moving it) unless the stored settings mark it hidden.
void show_desktop_icon_window(platform::AppHandle& app);

// Records the window's position and hides it.
void hide_desktop_icon_window(platform::AppHandle& app);

// Hides the icon while the main window is in front (unless it is to stay beside it), shows it
// otherwise. Never fails.
void sync_desktop_icon_visibility(platform::AppHandle& app);

// Sets the window always on top and re-asserts its top-most place through the native handle.
void make_desktop_icon_topmost(platform::Window& window);

// The icon window's event handler: a close request only hides it; moves schedule the position
// save.
void handle_desktop_icon_window_event(platform::AppHandle& app, const platform::WindowPtr& window,
                                      const platform::WindowEvent& event);

// Counter of icon moves and the flag of a running position-save thread.
std::atomic<std::uint64_t>& desktop_icon_move_count();
std::atomic<bool>& desktop_icon_save_scheduled();

// Threads. Each sleeps through the application's clock.

// Every 400 ms until `stop` is set: re-asserts top-most while the window is visible.
void keep_desktop_icon_topmost(platform::AppHandle& app, platform::WindowPtr window, std::stop_token stop);
// Records the icon's position 220 ms after its last move.
void debounce_desktop_icon_position_save(platform::AppHandle& app, platform::WindowPtr window);

// The screen rectangle a resource drag started in, physical pixels, right and bottom exclusive.
struct DragExitBounds {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
};

// While `active` is set, every 4 ms: when the cursor leaves `bounds` (single-screen mode off,
// `enabled` set), clears `active` and, when that succeeded, takes the main window away (hidden
// when `hide` is set, minimised otherwise) and shows the desktop icon. Ends after acting or when
// the drag ended.
void drag_exit_watcher(platform::AppHandle& app, std::shared_ptr<std::atomic<bool>> active,
                       std::shared_ptr<platform::NativeHandle> main_window, DragExitBounds bounds, bool hide,
                       bool enabled);

// Keeps the drag-hint window at the cursor while the drag lasts and the left button is held; a
// drag released within 300 ms never shows it.
void drag_hint_follower(platform::AppHandle& app, std::shared_ptr<platform::NativeHandle> hint,
                        std::shared_ptr<std::atomic<bool>> active, double scale);

}  // namespace vantorel::app
