/*
 * Runs the floating desktop icon window: where it sits, how large it is, when it shows, and how it
 * stays above other windows. Setup sizes and places the window, attaches its event handler, starts
 * the top-most keeper and leaves the window hidden until a show function is called. Moves raise a
 * counter and start at most one saving thread, which writes desktop-icon.json once the window has
 * come to rest. Changes to that file are made under one lock, with the window queried beforehand.
 * Two install functions hand the drag and sync code their hooks, including the loops that follow
 * the cursor during a drag.
 */
#include "app/desktop_icon_window.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "app/background_monitors.hpp"
#include "app/main_window.hpp"
#include "app/single_screen_flag.hpp"
#include "app/window_behavior.hpp"
#include "app/window_geometry.hpp"
#include "app/window_step.hpp"
#include "base/folder_layout.hpp"
#include "base/json_files.hpp"
#include "base/state_file_object.hpp"
#include "dcc/cursor_placement.hpp"
#include "dcc/drag_hint.hpp"
#include "library/root/desktop_sync.hpp"

namespace vantorel::app {

namespace {

using namespace std::chrono_literals;

constexpr std::int32_t default_icon_offset = 20;
// Stands in for the window size only when the centre of the icon is worked out; it never resizes
// the window.
constexpr platform::PhysicalSize unreadable_icon_size{64, 64};
constexpr auto topmost_interval = 400ms;
constexpr auto position_save_delay = 220ms;
constexpr auto drag_exit_poll = 4ms;
constexpr auto drag_hint_poll = 8ms;
constexpr auto drag_hint_delay = 300ms;
constexpr double drag_hint_offset = 53.0;

// One lock across every load-change-save of desktop-icon.json and every plain save, so that a
// recorded move, the tray's toggle and size items and applied sync settings never write back a
// stale copy of one another's change.
std::mutex& desktop_icon_file_lock() {
    static std::mutex lock;
    return lock;
}

// Takes no lock itself: the caller must already hold `desktop_icon_file_lock`.
std::expected<void, std::string> write_desktop_icon_position(const DesktopIconPosition& position) {
    return base::write_json_text_file(desktop_icon_settings_path(), serialize_desktop_icon_position_pretty(position));
}

// The sum is formed in 64 bits, where two 32-bit values cannot overflow, and is then clamped:
// 2147483640 + 20 gives 2147483647.
std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
    const std::int64_t sum = std::int64_t{a} + b;
    if (sum > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    if (sum < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(sum);
}

// A record for an icon that has no stored settings: its window's current position (20, 20 when
// that cannot be read), shown, small.
DesktopIconPosition fresh_desktop_icon_position(platform::AppHandle& app) {
    DesktopIconPosition fresh{default_icon_offset, default_icon_offset, true, "small"};
    if (const auto window = app.get_window(desktop_icon_window_label)) {
        if (const auto position = window->outer_position()) {
            fresh.x = position->x;
            fresh.y = position->y;
        }
    }
    return fresh;
}

// The primary monitor's work-area origin plus 20 pixels each way (saturating); none when the
// shell reports no primary monitor.
std::optional<platform::PhysicalPosition> primary_work_area_corner(const platform::Window& window) {
    const auto primary = window.primary_monitor();
    // Two cases end here: the query failed, or it succeeded and found no primary monitor.
    if (!primary || !*primary) return std::nullopt;
    const auto& area = (*primary)->work_area;
    return platform::PhysicalPosition{saturating_add(area.x, default_icon_offset),
                                      saturating_add(area.y, default_icon_offset)};
}

// Left and top belong to the rectangle, right and bottom do not: with left 0 and right 1920, x =
// 1919 is inside and x = 1920 is outside.
bool is_outside(const DragExitBounds& bounds, platform::PhysicalPosition point) {
    return point.x < bounds.left || point.x >= bounds.right || point.y < bounds.top || point.y >= bounds.bottom;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// desktop-icon.json

std::filesystem::path desktop_icon_settings_path() { return base::manager_config_dir() / "desktop-icon.json"; }

std::optional<DesktopIconPosition> load_desktop_icon_position() {
    return base::read_state_file_object<DesktopIconPosition>(desktop_icon_settings_path());
}

// Replaces the whole record. To change single fields, use `update_desktop_icon_position_file`,
// which reads the current record under the same lock and so keeps the other fields.
std::expected<void, std::string> save_desktop_icon_position(const DesktopIconPosition& position) {
    std::lock_guard lock(desktop_icon_file_lock());
    return write_desktop_icon_position(position);
}

// `fallback` counts only when no stored record can be read. `change` runs with the lock held, and
// the mutex is not recursive, so it must not call the save or update functions. The returned
// record is the one that was written.
std::expected<DesktopIconPosition, std::string> update_desktop_icon_position_file(
    const DesktopIconPosition& fallback, const std::function<void(DesktopIconPosition&)>& change) {
    std::lock_guard lock(desktop_icon_file_lock());
    DesktopIconPosition position = load_desktop_icon_position().value_or(fallback);
    change(position);
    if (auto written = write_desktop_icon_position(position); !written) return std::unexpected(written.error());
    return position;
}

std::expected<DesktopIconPosition, std::string> update_desktop_icon_position_file(
    platform::AppHandle& app, const std::function<void(DesktopIconPosition&)>& change) {
    // The window is asked before the lock is taken: no shell operation runs under it.
    return update_desktop_icon_position_file(fresh_desktop_icon_position(app), change);
}

// The result points to a literal and so outlives the argument. Matching is exact: "Large" or an
// empty text becomes "small".
std::string_view normalize_desktop_icon_size(std::string_view size) {
    if (size == "medium") return "medium";
    if (size == "large") return "large";
    return "small";
}

// The edge is in logical pixels, as `apply_desktop_icon_size` passes it on; the positions in this
// code are physical.
double desktop_icon_edge(std::string_view size) {
    const auto normalized = normalize_desktop_icon_size(size);
    if (normalized == "medium") return 52;
    if (normalized == "large") return 64;
    return 44;
}

// A stored record wins even if the window has moved since; the window is asked only when there is
// none.
DesktopIconPosition current_desktop_icon_position(platform::AppHandle& app) {
    if (auto stored = load_desktop_icon_position()) return std::move(*stored);
    return fresh_desktop_icon_position(app);
}

// ---------------------------------------------------------------------------------------------
// The window.

void record_desktop_icon_window_position(platform::Window& window) {
    // Visibility that cannot be read counts as hidden, and a hidden window leaves the file
    // untouched.
    if (!window.is_visible().value_or(false)) return;
    const auto position = window.outer_position();
    if (!position) return;
    // Shown and small matter only when the file holds no record; otherwise the stored visibility
    // and size survive and only x and y change.
    const DesktopIconPosition fresh{position->x, position->y, true, "small"};
    log_icon_settings_write(update_desktop_icon_position_file(fresh, [&](DesktopIconPosition& stored) {
        stored.x = position->x;
        stored.y = position->y;
    }));
}

void log_icon_settings_write(const std::expected<DesktopIconPosition, std::string>& written) {
    platform::log_failure(written, "[Vantorel window] could not store the desktop icon settings in {}",
                          desktop_icon_settings_path().string());
}

// The size is read from the file at each call, so a size stored meanwhile takes effect the next
// time the icon is shown. Without a record the edge is 44.
void apply_desktop_icon_size(platform::Window& window) {
    const auto stored = load_desktop_icon_position();
    const double edge = desktop_icon_edge(stored ? std::string_view(stored->size) : std::string_view("small"));
    window_step(window.set_resizable(false), "set_resizable", window);
    window_step(window.set_size(platform::WindowSize::logical(edge, edge)), "set_size", window);
}

bool is_icon_position_on_screen(const platform::Window& window, const DesktopIconPosition& position) {
    const platform::PhysicalSize size = window.outer_size().value_or(unreadable_icon_size);
    // The centre decides, so an icon partly over the edge still counts as on screen: 64 wide at x
    // = -30, its centre is at x = 2.
    const auto centre = rectangle_centre({position.x, position.y}, size);
    const auto monitors = window.available_monitors();
    // If the monitors cannot be listed, the position is accepted rather than thrown away.
    if (!monitors) return true;
    return is_point_on_work_area(*monitors, centre);
}

std::expected<DesktopIconPosition, std::string> apply_synced_desktop_icon_position(platform::AppHandle& app,
                                                                                  DesktopIconSyncPosition position) {
    // The window is moved before the file's lock is taken: no shell operation runs under it.
    if (const auto window = app.get_window(desktop_icon_window_label)) {
        const DesktopIconPosition probe{position.x, position.y, true, "small"};
        // A synced position may come from another monitor layout. One that is off screen here is
        // replaced by the primary corner, or kept if there is no such corner.
        if (!is_icon_position_on_screen(*window, probe)) {
            if (const auto corner = primary_work_area_corner(*window)) position = {corner->x, corner->y};
        }
        // Returning here keeps a position the window did not take out of the file. Without an icon
        // window, the position is only stored.
        if (auto moved = window->set_position({position.x, position.y}); !moved)
            return std::unexpected(moved.error());
    }
    // `position` may have been replaced above, so the file receives the place the window was
    // actually moved to.
    return update_desktop_icon_position_file(app, [&](DesktopIconPosition& stored) {
        stored.x = position.x;
        stored.y = position.y;
    });
}

void install_drag_window_hooks() {
    dcc::DragWindowHooks hooks;
    hooks.window_behavior = [](platform::AppHandle& app) {
        const auto state = app.states().get<WindowBehaviorState>();
        // Without a behaviour state both flags count as on. Their order is minimize to tray, then
        // minimize on drag exit.
        if (!state) return std::pair{true, true};
        const auto flags = state->read();
        return std::pair{flags.minimize_to_tray, flags.minimize_on_resource_drag_exit};
    };
    hooks.single_screen_mode = [] { return single_screen_mode_active().load(); };
    hooks.save_window_geometry = [](platform::Window& window) { save_window_geometry(window); };
    hooks.watch_drag_exit = [](platform::AppHandle& app, dcc::SharedFlag flag,
                               std::shared_ptr<platform::NativeHandle> main_window, dcc::DragExitRect rect,
                               bool hide) {
        // The final `true` is the watcher's `enabled`, so of its two switches only single-screen
        // mode can hold it back here.
        drag_exit_watcher(app, std::move(flag), std::move(main_window), DragExitBounds{rect.x0, rect.y0, rect.x1, rect.y1},
                          hide, true);
    };
    hooks.follow_cursor_with_drag_hint = [](platform::AppHandle& app, std::shared_ptr<platform::NativeHandle> hint,
                                            dcc::SharedFlag flag, double scale) {
        drag_hint_follower(app, std::move(hint), std::move(flag), scale);
    };
    dcc::set_drag_window_hooks(std::move(hooks));
}

void install_desktop_icon_sync_hook() {
    library::set_desktop_icon_sync_hook({
        .current_position =
            [](platform::AppHandle& app) {
                // This is the stored position when there is one, not necessarily where the window
                // is at the moment.
                const auto current = current_desktop_icon_position(app);
                return DesktopIconSyncPosition{current.x, current.y};
            },
        .apply_position =
            [](platform::AppHandle& app, DesktopIconSyncPosition position) -> std::expected<void, std::string> {
            if (auto applied = apply_synced_desktop_icon_position(app, position); !applied)
                return std::unexpected(applied.error());
            return {};
        },
    });
}

// Without a native handle only the shell's own top-most setting is applied. The keeper thread
// repeats both steps while the icon is visible.
void make_desktop_icon_topmost(platform::Window& window) {
    window_step(window.set_always_on_top(true), "set_always_on_top", window);
    if (const auto native = window.native_handle()) (*native)->reassert_topmost();
}

void setup_desktop_icon_window(platform::AppHandle& app) {
    const platform::WindowPtr window = app.get_window(desktop_icon_window_label);
    if (!window) return;

    apply_desktop_icon_size(*window);
    window_step(window->set_shadow(false), "set_shadow", *window);

    const auto stored = load_desktop_icon_position();
    // A stored position that is off screen, for instance on a monitor since removed, gives way to
    // the primary corner: a work area starting at (0, 0) puts the icon at (20, 20). With no corner
    // either, the window stays where it is.
    if (stored && is_icon_position_on_screen(*window, *stored)) {
        window_step(window->set_position({stored->x, stored->y}), "set_position", *window);
    } else if (const auto corner = primary_work_area_corner(*window)) {
        window_step(window->set_position(*corner), "set_position", *window);
    }

    // The application outlives its windows; the threads started here hold it. The window delivers
    // its own events, so holding it weakly keeps it and its handler from owning each other.
    std::weak_ptr<platform::Window> weak = window;
    window->on_event([app = &app, weak](const platform::WindowEvent& event) {
        if (const auto window = weak.lock()) handle_desktop_icon_window_event(*app, window, event);
    });
    // Unlike the event handler, the keeper holds the window strongly, so the window object lives
    // at least until that thread ends.
    auto keep_topmost = [window](platform::AppHandle& owner, std::stop_token stop) {
        keep_desktop_icon_topmost(owner, window, std::move(stop));
    };
    (void)spawn_app_thread(app, "desktop icon top-most keeper", std::move(keep_topmost));

    window_step(window->hide(), "hide", *window);
}

void show_desktop_icon_window(platform::AppHandle& app) {
    // A stored "not visible" overrules any caller, while a missing record counts as visible.
    if (const auto stored = load_desktop_icon_position(); stored && !stored->visible) return;
    const auto window = app.get_window(desktop_icon_window_label);
    if (!window) return;
    // Sized before it is shown, so that the icon does not appear at its old size first.
    apply_desktop_icon_size(*window);
    window_step(window->set_shadow(false), "set_shadow", *window);
    window_step(window->show(), "show", *window);
    window_step(window->unminimize(), "unminimize", *window);
    make_desktop_icon_topmost(*window);
}

void hide_desktop_icon_window(platform::AppHandle& app) {
    const auto window = app.get_window(desktop_icon_window_label);
    if (!window) return;
    // Has to come before the hide, because a window that is no longer visible is not recorded.
    record_desktop_icon_window_position(*window);
    window_step(window->hide(), "hide", *window);
}

// The icon is hidden only while the main window is visible, not minimized, and the setting to keep
// the icon beside it is off. All other cases ask for it to be shown, including a missing main
// window.
void sync_desktop_icon_visibility(platform::AppHandle& app) {
    const auto main = app.get_window(main_window_label);
    if (!main) {
        show_desktop_icon_window(app);
        return;
    }
    // A failed query counts as hidden, which leads to the icon being shown.
    const bool hidden = !main->is_visible().value_or(false);
    const bool minimized = main->is_minimized().value_or(false);
    const auto behavior = app.states().get<WindowBehaviorState>();
    const bool keep = behavior ? behavior->read().keep_desktop_icon_with_main : true;
    if (!hidden && !minimized && !keep) {
        hide_desktop_icon_window(app);
        return;
    }
    show_desktop_icon_window(app);
}

// ---------------------------------------------------------------------------------------------
// Events and threads.

std::atomic<std::uint64_t>& desktop_icon_move_count() {
    // Compared only for equality, to tell whether another move has arrived; the number itself has
    // no meaning.
    static std::atomic<std::uint64_t> count{0};
    return count;
}

std::atomic<bool>& desktop_icon_save_scheduled() {
    // Set while a saving thread is responsible for the moves. It is cleared by that thread after
    // recording, or by the event handler when the thread could not be started.
    static std::atomic<bool> scheduled{false};
    return scheduled;
}

void handle_desktop_icon_window_event(platform::AppHandle& app, const platform::WindowPtr& window,
                                      const platform::WindowEvent& event) {
    switch (event.kind) {
    case platform::WindowEvent::Kind::CloseRequested:
        // The icon is never destroyed by the user, only hidden.
        event.prevent_close();
        window_step(window->hide(), "hide", *window);
        break;
    case platform::WindowEvent::Kind::Moved:
        // Counted before the flag is looked at. The other way round, the saving thread could clear
        // the flag and check the counter in between, and this move would go unsaved.
        desktop_icon_move_count().fetch_add(1);
        // `exchange` returns the previous value, so only the move that turns the flag on starts a
        // thread; further moves just raise the counter and thereby prolong the wait.
        if (!desktop_icon_save_scheduled().exchange(true)) {
            // Without a thread nobody would ever clear the flag, and no later move would be saved.
            auto save = [window](platform::AppHandle& owner, std::stop_token) {
                debounce_desktop_icon_position_save(owner, window);
            };
            if (!spawn_app_thread(app, "desktop icon position save", std::move(save)))
                desktop_icon_save_scheduled().store(false);
        }
        break;
    default: break;
    }
}

void keep_desktop_icon_topmost(platform::AppHandle& app, platform::WindowPtr window, std::stop_token stop) {
    while (!stop.stop_requested()) {
        app.sleep_for(topmost_interval);
        // Asked again after the sleep, so the window is left alone once a stop has been requested
        // during it.
        if (stop.stop_requested()) return;
        if (window->is_visible().value_or(false)) make_desktop_icon_topmost(*window);
    }
}

void debounce_desktop_icon_position_save(platform::AppHandle& app, platform::WindowPtr window) {
    auto& count = desktop_icon_move_count();
    auto& scheduled = desktop_icon_save_scheduled();
    for (;;) {
        std::uint64_t seen = count.load();
        // Ends after one full interval without a move. With the last move 1000 ms after the start,
        // the check at 1100 ms still sees a change and the one at 1320 ms does not, so the
        // position is recorded then.
        for (;;) {
            app.sleep_for(position_save_delay);
            const std::uint64_t now = count.load();
            if (now == seen) break;
            seen = now;
        }
        record_desktop_icon_window_position(*window);
        // Cleared before the last look at the counter: a move from now on either finds the flag
        // clear and starts a thread of its own, or is seen here.
        scheduled.store(false);
        // An unchanged counter means the recorded position is current. Otherwise a move came in
        // during the save, and this thread tries to take the flag back and wait again.
        if (count.load() == seen) return;
        if (scheduled.exchange(true)) return;  // a new thread took over
    }
}

void drag_exit_watcher(platform::AppHandle& app, std::shared_ptr<std::atomic<bool>> active,
                       std::shared_ptr<platform::NativeHandle> main_window, DragExitBounds bounds, bool hide,
                       bool enabled) {
    while (active->load()) {
        // A cursor position that cannot be read is not taken as an exit; the loop simply polls
        // again.
        const auto cursor = app.cursor_position();
        if (cursor && !single_screen_mode_active().load() && enabled && is_outside(bounds, *cursor)) {
            // Only one of the drag's end and this watcher wins the flag.
            bool expected = true;
            // The strong form matters: the weak one may fail without cause, and the return would
            // then drop a real exit.
            if (!active->compare_exchange_strong(expected, false)) return;
            // Set before the hide or minimize is posted, so that code reacting to either already
            // finds it.
            main_window_hidden_by_drag().store(true);
            if (hide) {
                main_window->post_hide();
            } else {
                main_window->post_minimize();
            }
            // The main window goes away in any case, but an icon stored as not visible stays
            // hidden.
            if (const auto stored = load_desktop_icon_position(); stored && !stored->visible) return;
            if (const auto icon = app.get_window(desktop_icon_window_label)) {
                // Posts a show that leaves the activation alone; `show_desktop_icon_window` then
                // applies size and shadow and runs the shell's own show.
                if (const auto native = icon->native_handle()) (*native)->post_show_without_activating();
                make_desktop_icon_topmost(*icon);
            }
            show_desktop_icon_window(app);
            return;
        }
        app.sleep_for(drag_exit_poll);
    }
}

void drag_hint_follower(platform::AppHandle& app, std::shared_ptr<platform::NativeHandle> hint,
                        std::shared_ptr<std::atomic<bool>> active, double scale) {
    // A short click ends here without the hint ever appearing.
    for (auto waited = std::chrono::milliseconds(0); waited < drag_hint_delay; waited += drag_hint_poll) {
        // In steps of 8 ms this runs for `waited` 0 to 296, which is 38 checks, so the hint
        // appears after about 304 ms at the earliest. Leaving here needs no hide, as nothing has
        // been shown.
        if (!active->load() || !app.left_button_down()) return;
        app.sleep_for(drag_hint_poll);
    }
    // The offset grows with the display scale and is rounded to whole pixels: at 1.5, 79.5 becomes
    // 80.
    const auto offset = static_cast<std::int32_t>(std::lround(scale * drag_hint_offset));
    bool shown = false;
    while (active->load() && app.left_button_down()) {
        // Placed before the first show, so the hint does not flash up at its previous position.
        dcc::place_window_at_cursor(app, *hint, offset);
        if (!shown) {
            hint->post_show_without_activating();
            shown = true;
        }
        app.sleep_for(drag_hint_poll);
    }
    hint->post_hide();
}

}  // namespace vantorel::app
