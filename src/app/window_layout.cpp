/*
 * Switches the main window between its normal and its compact single-screen layout, and applies
 * the behaviour and always-on-top settings. A switch first records where the pressed button is on
 * the screen, then resizes and moves the window; the alignment command can later use that point to
 * bring the button back under it. Entering saves the previous rectangle and sets the mode flag,
 * and leaving reads that rectangle for its position and clears both. Coordinates are computed in
 * 64 bits and clamped, so extreme positions stop at the limits instead of wrapping.
 */
#include "app/window_layout.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "app/desktop_icon_window.hpp"
#include "app/main_window.hpp"
#include "app/single_screen_flag.hpp"
#include "app/window_geometry.hpp"
#include "app/window_step.hpp"
#include "commands/command_registry.hpp"

namespace vantorel::app {

namespace {

constexpr std::int64_t i32_min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t i32_max = std::numeric_limits<std::int32_t>::max();

std::int32_t saturate(std::int64_t value) { return static_cast<std::int32_t>(std::clamp(value, i32_min, i32_max)); }
std::int32_t add(std::int32_t a, std::int32_t b) { return saturate(std::int64_t{a} + b); }
std::int32_t sub(std::int32_t a, std::int32_t b) { return saturate(std::int64_t{a} - b); }

// round(value × scale), half away from zero; not a number counts as 0, the rest is clamped into
// the 32-bit signed range.
std::int32_t rounded_product(double value, double scale) {
    const double rounded = std::round(value * scale);
    // This must come before the range tests: a NaN fails both comparisons and would reach the
    // cast, which is undefined for it.
    if (std::isnan(rounded)) return 0;
    if (rounded <= double(i32_min)) return std::numeric_limits<std::int32_t>::min();
    if (rounded >= double(i32_max)) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(rounded);
}

// An offset of the client area: rounded and clamped to 0..2147483647.
std::int32_t scaled_offset(double value, double scale) { return std::max(rounded_product(value, scale), 0); }

// Keeps a zero, negative or tiny scale from collapsing the offsets: 0.25 becomes 0.5. A NaN passes
// through, and rounded_product then turns it into 0.
double at_least_half(double scale) { return scale < 0.5 ? 0.5 : scale; }

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Stores the button's screen point, also when there is none.
std::expected<void, std::string> store_button_point(std::optional<ScreenPoint> point) {
    // Writing none matters as much as writing a point: it removes a point left by an earlier
    // switch, so a later alignment does not move the window to a stale place.
    auto lock = single_screen_button_point().lock();
    if (!lock) return fail("单屏按钮位置锁不可用");
    **lock = point;
    return {};
}

// Shrinks the window to its compact rectangle and remembers the one it had. The saved rectangle
// and the mode flag are written last, after both the resize and the move have succeeded.
std::expected<void, std::string> enter_single_screen(platform::Window& window) {
    // A second entry would otherwise save the compact rectangle as the one to return to and halve
    // the window again.
    if (single_screen_mode_active().load()) return {};

    const auto maximized = window.is_maximized();
    // An unreadable maximised state is treated as not maximised. Only a window that was maximised
    // is also put back at its stored position; a normal one keeps its place and just takes the
    // default size.
    if (maximized && *maximized) {
        if (auto restored = window.unmaximize(); !restored) return restored;
        apply_default_main_window_size(window);
        restore_main_window_position(window);
    } else {
        apply_default_main_window_size(window);
    }

    const auto position = window.outer_position();
    if (!position) return fail(position.error());
    const auto size = window.outer_size();
    if (!size) return fail(size.error());
    const auto scale = window.scale_factor();
    if (!scale) return fail(scale.error());

    // Read after the default size has been applied, so this is the normal layout's rectangle, and
    // it serves both the rollback below and the later return.
    const WindowRectangle before{position->x, position->y, size->width, size->height};
    const WindowRectangle compact = single_screen_window_rect(before, *scale);
    // The size first, so that the move lands the window's final rectangle.
    if (auto sized = window.set_size(platform::WindowSize::physical(compact.width, compact.height)); !sized)
        return sized;
    if (auto moved = window.set_position(platform::PhysicalPosition{compact.x, compact.y}); !moved) {
        // Putting the window back as it was; a failure here is logged, the move's error answers.
        window_step(window.set_size(platform::WindowSize::physical(before.width, before.height)), "restore size",
                    window);
        window_step(window.set_position(platform::PhysicalPosition{before.x, before.y}), "restore position", window);
        return moved;
    }

    {
        auto lock = single_screen_window_state().lock();
        if (!lock) return fail("窗口状态锁不可用");
        **lock = before;
    }
    single_screen_mode_active().store(true);
    return {};
}

// Returns to the default size at the position saved on entry. The mode flag is not tested, so a
// call outside single-screen mode still applies the default size, and with no saved rectangle the
// window is not repositioned.
std::expected<void, std::string> leave_single_screen(platform::Window& window) {
    std::optional<WindowRectangle> stored;
    {
        auto lock = single_screen_window_state().lock();
        if (!lock) return fail("窗口状态锁不可用");
        // Copied rather than taken: if the size cannot be read below, the saved rectangle and the
        // mode flag survive and leaving can be tried again.
        stored = **lock;
    }

    apply_default_main_window_size(window);

    // Starts out as success, which is what remains when there is no saved rectangle to place.
    std::expected<void, std::string> placed;
    if (stored) {
        // The window keeps the size it has now; the stored width and height are not used.
        const auto size = window.outer_size();
        if (!size) return fail(size.error());
        placed = place_window_at_saved_position(window, stored->x, stored->y, size->width, size->height);
    }

    {
        auto lock = single_screen_window_state().lock();
        if (!lock) return fail("窗口状态锁不可用");
        **lock = std::nullopt;
    }
    // The mode ends even if the placement failed. That failure is reported only afterwards, and
    // the geometry is then not stored.
    single_screen_mode_active().store(false);

    if (!placed) return placed;
    save_window_geometry(window);
    return {};
}

}  // namespace

// Turns a point of the page into a physical screen point: the client area's origin plus the scaled
// offset. With the origin at x 100, a page x of 30 and a scale of 1.5, the offset is 45 and the
// result 145. Negative or non-finite input gives none, as does a window whose position or scale
// cannot be read.
std::optional<ScreenPoint> screen_point_in_window(const platform::Window& window, double x, double y) {
    if (!std::isfinite(x) || !std::isfinite(y) || x < 0 || y < 0) return std::nullopt;
    const auto inner = window.inner_position();
    if (!inner) return std::nullopt;
    const auto scale = window.scale_factor();
    if (!scale) return std::nullopt;
    const double s = at_least_half(*scale);
    return ScreenPoint{add(inner->x, scaled_offset(x, s)), add(inner->y, scaled_offset(y, s))};
}

// Halves the window and sets it near the old right edge. For an outer rectangle at 100, 50 of 1200
// x 800 and scale 1, the right edge is 1300, so x is 1300 - 121 - 600 + 17 = 596, y is 50 + 18 -
// 13 = 55, and the size is 600 x 400.
WindowRectangle single_screen_window_rect(const WindowRectangle& outer, double scale) {
    const double s = at_least_half(scale);
    // Integer halving turns an extent of 1 into 0, so the result is held at 1 or more.
    const std::uint32_t new_width = std::max<std::uint32_t>(outer.width / 2, 1);
    const std::uint32_t new_height = std::max<std::uint32_t>(outer.height / 2, 1);
    // A half of an unsigned 32-bit extent always fits the signed range.
    const auto signed_width = static_cast<std::int32_t>(new_width);

    const std::int32_t right = add(outer.x, saturate(std::min<std::int64_t>(outer.width, i32_max)));
    const std::int32_t x = add(sub(sub(right, rounded_product(121, s)), signed_width), rounded_product(17, s));
    // Each product is rounded by itself, so the terms cannot be merged freely: at scale 1.5 this
    // adds 27 - 20 = 7, while rounding 5 x 1.5 would add 8.
    const std::int32_t y = add(outer.y, sub(rounded_product(18, s), rounded_product(13, s)));
    return WindowRectangle{x, y, new_width, new_height};
}

// Centres the window when the middle of its future rectangle lies on no work area, for example
// after a monitor was unplugged. When the monitors cannot be listed, the position is used
// untested. Unlike restore_main_window_position, it hands a failure back to the caller.
std::expected<void, std::string> place_window_at_saved_position(platform::Window& window, std::int32_t x,
                                                                std::int32_t y, std::uint32_t width,
                                                                std::uint32_t height) {
    const auto monitors = window.available_monitors();
    if (monitors) {
        const auto centre = rectangle_centre(platform::PhysicalPosition{x, y}, platform::PhysicalSize{width, height});
        if (!is_point_on_work_area(*monitors, centre)) return window.center();
    }
    return window.set_position(platform::PhysicalPosition{x, y});
}

std::expected<void, std::string> set_window_behavior(platform::AppHandle& app, WindowBehaviorState& state,
                                                     const WindowBehaviorFlags& flags) {
    {
        // The inner scope releases the lock before the desktop icon is synchronised, so the new
        // flags are in place and free to be read by then.
        auto lock = state.flags.lock();
        if (!lock) return fail("窗口设置状态不可用");
        **lock = flags;
    }
    sync_desktop_icon_visibility(app);
    return {};
}

std::expected<void, std::string> set_always_on_top(platform::Window& window, bool enabled) {
    return window.set_always_on_top(enabled);
}

std::expected<void, std::string> set_single_screen_window(const platform::WindowPtr& window, bool enabled,
                                                          const std::optional<SingleScreenButtonCenter>& center) {
    if (window->label() != main_window_label) return fail("主窗口不可用");
    // The point has to be measured before the switch, since entering and leaving both resize the
    // window and can move it. A missing or unusable centre gives none, which does not stop the
    // switch.
    const auto point = center ? screen_point_in_window(*window, center->x, center->y) : std::nullopt;
    if (auto stored = store_button_point(point); !stored) return stored;
    return enabled ? enter_single_screen(*window) : leave_single_screen(*window);
}

void register_window_layout_commands(commands::CommandRegistry& registry) {
    // The names and the lambda's four bool parameters share one order, which is also the field
    // order of WindowBehaviorFlags. Swapping two of them would still compile and silently exchange
    // the settings.
    registry.sync("set_window_behavior",
                  {"minimizeToTray", "closeToTray", "keepDesktopIconWithMain", "minimizeOnResourceDragExit"},
                  commands::sync_on_pool,
                  [](bool minimize_to_tray, bool close_to_tray, bool keep_desktop_icon_with_main,
                     bool minimize_on_resource_drag_exit, platform::State<WindowBehaviorState> state,
                     platform::AppHandle& app) -> commands::Result<> {
                      return set_window_behavior(app, *state,
                                                 WindowBehaviorFlags{minimize_to_tray, close_to_tray,
                                                                     keep_desktop_icon_with_main,
                                                                     minimize_on_resource_drag_exit});
                  });
    registry.sync("set_always_on_top", {"enabled"}, [](bool enabled, platform::WindowPtr window) -> commands::Result<> {
        return set_always_on_top(*window, enabled);
    });
    registry.sync("set_single_screen_window", {"enabled", "buttonCenter"},
                  [](platform::WindowPtr window, bool enabled,
                     std::optional<SingleScreenButtonCenter> center) -> commands::Result<> {
                      return set_single_screen_window(window, enabled, center);
                  });
}

}  // namespace vantorel::app
