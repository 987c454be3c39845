// The windows around a resource drag: the drag hint beside the cursor ("drag-hint": the logo while
// a drag starts, a loading animation while 3ds Max loads a dropped material) and the watch that
// takes the main window away once the cursor leaves the dragged preview.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/guarded.hpp"
#include "platform/shell.hpp"

namespace vantorel::dcc {

// A shared flag: true when made; clearing it tells the thread that holds it to stop.
using SharedFlag = std::shared_ptr<std::atomic<bool>>;
SharedFlag make_shared_flag();

// DragHintFollowerSlot (the load hint's slot): the flag of the loading follower that owns the
// drag-hint window. Locked only for a swap or a comparison, never across a window call.
Guarded<std::optional<SharedFlag>>& drag_hint_follower_slot();

// The dragged preview in the page's logical pixels, relative to the client area's top-left.
struct OutboundDragSourceBounds {
    double left = 0;
    double top = 0;
    double right = 0;
    double bottom = 0;
};

// The screen rectangle the drag started in: physical pixels, [x0, x1) x [y0, y1).
struct DragExitRect {
    std::int32_t x0 = 0;
    std::int32_t y0 = 0;
    std::int32_t x1 = 0;
    std::int32_t y1 = 0;
    bool operator==(const DragExitRect&) const = default;
};

// What only the program's top layer knows, filled at start-up. The two bodies run on threads of
// their own and end by themselves or when their flag is cleared.
struct DragWindowHooks {
    // `minimizeToTray` and `minimizeOnResourceDragExit` of the window behaviour state (both true
    // when its lock is poisoned).
    std::function<std::pair<bool, bool>(platform::AppHandle&)> window_behavior;
    std::function<bool()> single_screen_mode;
    std::function<void(platform::Window&)> save_window_geometry;
    std::function<void(platform::AppHandle&, SharedFlag, std::shared_ptr<platform::NativeHandle>, DragExitRect,
                       bool hide)>
        watch_drag_exit;
    std::function<void(platform::AppHandle&, std::shared_ptr<platform::NativeHandle>, SharedFlag, double scale)>
        follow_cursor_with_drag_hint;
};
void set_drag_window_hooks(DragWindowHooks hooks);

// (minimizeToTray, minimizeOnResourceDragExit); (true, true) when the state cannot be read.
std::pair<bool, bool> read_drag_window_behavior(platform::AppHandle& app);

// A window's scale factor for the drag hint: at least 0.5, 1.0 when it cannot be read.
double drag_hint_scale(const platform::Window& window);

// round(value x scale) half away from zero, saturated to 32 bits (not-a-number: 0).
std::int32_t scaled_pixels(double value, double scale);

// The physical rectangle of the dragged preview, or none when the watch must not start (see the
// conditions in start_minimize_on_drag_exit).
std::optional<DragExitRect> drag_exit_rect(platform::PhysicalPosition client, double scale,
                                           const OutboundDragSourceBounds& bounds);

// Starts the minimise-on-exit watch for a drag from `window` and returns its flag; none when the
// option is off, the window is not "main", single-screen mode is on, the window is always on top,
// the bounds are absent, not finite or empty, or the window's geometry cannot be read.
std::optional<SharedFlag> start_minimize_on_drag_exit(platform::AppHandle& app, const platform::WindowPtr& window,
                                                      bool minimize_to_tray, bool minimize_on_drag_exit,
                                                      const std::optional<OutboundDragSourceBounds>& bounds);

// Switches the drag-hint window to its logo, takes the window from a running loading follower,
// hides it and starts the logo follower; none without a usable drag-hint window.
std::optional<SharedFlag> show_drag_hint_logo(platform::AppHandle& app);

// Clears the flag in the slot, if any, and leaves the slot empty (a poisoned slot is left alone).
void take_drag_hint_window(std::optional<SharedFlag> replacement = std::nullopt);

}  // namespace vantorel::dcc
