/*
 * Carries out window commands for the front end and attaches them to the command registry. Values
 * behind a lock are copied or taken out before any window is touched. The main window's geometry
 * is stored while its rectangle is still the one to keep: before maximising, after restoring and
 * before hiding. Alignment is the second half of a hand-over: it consumes a screen point stored
 * earlier by the single-screen switch and shifts the window so that the button returns to that
 * point.
 */
#include "app/window_commands.hpp"

#include <limits>
#include <utility>

#include "account/session_tokens.hpp"
#include "app/desktop_icon_window.hpp"
#include "app/main_window.hpp"
#include "app/window_geometry.hpp"
#include "app/window_layout.hpp"
#include "app/window_states.hpp"
#include "commands/command_registry.hpp"
#include "system/input_method_guard.hpp"

namespace vantorel::app {

namespace {

// Both callers widen an operand to 64 bits before the sum or difference, so the true result
// arrives here: 2147483647 + 1 comes in as 2147483648 and leaves as 2147483647.
std::int32_t saturate(std::int64_t value) {
    constexpr std::int64_t low = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t high = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(value < low ? low : value > high ? high : value);
}

CommandResult fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

std::int32_t saturating_sub_i32(std::int32_t a, std::int32_t b) { return saturate(std::int64_t{a} - b); }
std::int32_t saturating_add_i32(std::int32_t a, std::int32_t b) { return saturate(std::int64_t{a} + b); }

CommandResult clear_client_authentication(const std::function<CommandResult()>& delete_refresh_token) {
    account::clear_access_token();
    return delete_refresh_token();
}

CommandResult start_drag_main_window(const platform::WindowPtr& window) {
    // The label check keeps this command from dragging any other window it is handed.
    if (window->label() != main_window_label) return fail("主窗口不可用");
    return window->start_dragging();
}

CommandResult start_drag_desktop_icon(const platform::WindowPtr& window) {
    if (window->label() != desktop_icon_window_label) return fail("桌面图标窗口不可用");
    return window->start_dragging();
}

// Switches between maximised and normal. When the current state cannot be read, the command ends
// before anything has changed.
CommandResult toggle_maximize_main_window(const platform::WindowPtr& window) {
    const auto maximized = window->is_maximized();
    if (!maximized) return fail(maximized.error());
    if (*maximized) {
        if (auto restored = window->unmaximize(); !restored) return restored;
        // Back from maximised, the window always takes the default size at the saved position.
        apply_default_main_window_size(*window);
        // Needs the default size in place first, because the on-screen test finds the centre from
        // the window's current size.
        restore_main_window_position(*window);
        save_window_geometry(*window);
        return {};
    }
    // The normal geometry goes on file before the window is maximised.
    save_window_geometry(*window);
    // Once the window is maximised, save_window_geometry only marks the record already on file and
    // writes nothing when there is none, so the normal rectangle has to be stored before this
    // call.
    return window->maximize();
}

CommandResult close_main_window(const platform::WindowPtr& window, platform::AppHandle& app,
                                WindowBehaviorState& behavior) {
    main_window_hidden_by_drag().store(false);
    // The flags come back as a copy, so no lock is held during the window calls. A poisoned lock
    // reads as the defaults, which sends the window to the tray instead of quitting.
    const bool close_to_tray = behavior.read().close_to_tray;
    if (close_to_tray) {
        save_window_geometry(*window);
        show_desktop_icon_window(app);
        return window->hide();
    }
    quit_pausing_input_method_guard(app);
    return {};
}

// Shows the main window when it counts as put away and hides it otherwise. An unreadable
// visibility is answered as an error, with the window left as it is.
CommandResult toggle_main_window_from_icon(platform::AppHandle& app, WindowBehaviorState& behavior) {
    const auto main = app.get_window(main_window_label);
    if (!main) {
        // A run without its main window is broken: start again. The answer never reaches the page.
        app.restart();
        return {};
    }
    const auto visibility = read_window_visibility(*main);
    if (!visibility) return fail(visibility.error());
    // The drag flag counts on its own: a window put away by a resource drag is shown again even if
    // the shell reports it visible and not minimised.
    if (!visibility->visible || visibility->minimized || main_window_hidden_by_drag().load())
        return show_main_window(app);
    const bool to_tray = behavior.read().minimize_to_tray;
    return hide_main_window(app, *main, to_tray);
}

// Three answers are possible: false when the start was meant to stay hidden, true once the window
// has been shown, and the error text when showing it failed.
std::expected<bool, std::string> show_main_window_after_startup(platform::AppHandle& app,
                                                                const StartupVisibilityState& startup) {
    if (!startup.visible) return false;
    if (auto shown = show_main_window(app); !shown) return std::unexpected(shown.error());
    return true;
}

std::optional<ComfyUiDownloadDeepLink> take_comfyui_download_deep_link(ComfyUiDownloadDeepLinkState& state) {
    auto lock = state.link.lock();
    if (!lock) return std::nullopt;
    // The exchange leaves none behind under the same lock, so a link is handed out once; a second
    // call gets none, as does a call that meets a poisoned lock.
    return std::exchange(**lock, std::nullopt);
}

// Moves the window by the distance between the stored screen point and the button's present one.
// With a stored x of 900, a present x of 860 and the window at 100, dx is 40 and the window goes
// to 140, which brings the button back to 900.
CommandResult align_single_screen_window_button(const platform::WindowPtr& window, const SingleScreenButtonCenter& center) {
    if (window->label() != main_window_label) return fail("主窗口不可用");
    std::optional<ScreenPoint> stored;
    {
        auto lock = single_screen_button_point().lock();
        if (!lock) return fail("单屏按钮位置锁不可用");
        // The point is taken before the new centre is checked, so it serves a single attempt, even
        // one that ends without a move.
        stored = std::exchange(**lock, std::nullopt);
    }
    const auto current = screen_point_in_window(*window, center.x, center.y);
    if (!stored || !current) return {};
    const std::int32_t dx = saturating_sub_i32(stored->x, current->x);
    const std::int32_t dy = saturating_sub_i32(stored->y, current->y);
    if (dx == 0 && dy == 0) return {};
    // The shift is applied to the outer position because set_position is given the outer corner,
    // while the button points were measured from the client area; a difference between two points
    // holds for both.
    const auto outer = window->outer_position();
    if (!outer) return fail(outer.error());
    return window->set_position(
        platform::PhysicalPosition{saturating_add_i32(outer->x, dx), saturating_add_i32(outer->y, dy)});
}

void register_window_commands(commands::CommandRegistry& registry) {
    registry.sync("clear_client_authentication", {}, commands::sync_on_pool, []() -> commands::Result<> {
        return clear_client_authentication([] { return account::delete_stored_refresh_token(); });
    });
    registry.sync("start_drag_main_window", {},
                  [](platform::WindowPtr window) -> commands::Result<> { return start_drag_main_window(window); });
    registry.sync("start_drag_desktop_icon", {},
                  [](platform::WindowPtr window) -> commands::Result<> { return start_drag_desktop_icon(window); });
    registry.sync("toggle_maximize_main_window", {}, commands::sync_on_pool,
                  [](platform::WindowPtr window) -> commands::Result<> { return toggle_maximize_main_window(window); });
    registry.sync("close_main_window", {}, commands::sync_on_pool,
                  [](platform::WindowPtr window, platform::AppHandle& app,
                     platform::State<WindowBehaviorState> behavior) -> commands::Result<> {
                      return close_main_window(window, app, *behavior);
                  });
    registry.sync("toggle_main_window_from_icon", {}, commands::sync_on_pool,
                  [](platform::AppHandle& app, platform::State<WindowBehaviorState> behavior) -> commands::Result<> {
                      return toggle_main_window_from_icon(app, *behavior);
                  });
    registry.sync("show_main_window_after_startup", {}, commands::sync_on_pool,
                  [](platform::AppHandle& app, platform::State<StartupVisibilityState> startup) -> commands::Result<bool> {
                      return show_main_window_after_startup(app, *startup);
                  });
    registry.sync("take_comfyui_download_deep_link", {},
                  [](platform::State<ComfyUiDownloadDeepLinkState> state)
                      -> commands::Result<std::optional<ComfyUiDownloadDeepLink>> { return take_comfyui_download_deep_link(*state); });
    // The name list covers only the value sent by the front end; the window parameter has no entry
    // in it.
    registry.sync("align_single_screen_window_button", {"buttonCenter"},
                  [](platform::WindowPtr window, SingleScreenButtonCenter center) -> commands::Result<> {
                      return align_single_screen_window_button(window, center);
                  });
}

}  // namespace vantorel::app
