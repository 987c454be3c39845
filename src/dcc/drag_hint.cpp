#include "dcc/drag_hint.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <string_view>

namespace vantorel::dcc {

namespace {

constexpr std::string_view drag_hint_label = "drag-hint";

std::mutex hooks_mutex;
DragWindowHooks installed_hooks;

DragWindowHooks hooks() {
    std::lock_guard lock(hooks_mutex);
    return installed_hooks;
}

std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
    const std::int64_t sum = std::int64_t{a} + b;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

SharedFlag make_shared_flag() { return std::make_shared<std::atomic<bool>>(true); }

Guarded<std::optional<SharedFlag>>& drag_hint_follower_slot() {
    static Guarded<std::optional<SharedFlag>> slot;
    return slot;
}

void set_drag_window_hooks(DragWindowHooks next) {
    std::lock_guard lock(hooks_mutex);
    installed_hooks = std::move(next);
}

std::pair<bool, bool> read_drag_window_behavior(platform::AppHandle& app) {
    const auto h = hooks();
    if (!h.window_behavior) return {true, true};
    return h.window_behavior(app);
}

double drag_hint_scale(const platform::Window& window) {
    const auto scale = window.scale_factor();
    if (!scale || std::isnan(*scale)) return 1.0;
    return std::max(*scale, 0.5);
}

std::int32_t scaled_pixels(double value, double scale) {
    const double product = std::round(value * scale);  // halves away from zero
    if (std::isnan(product)) return 0;
    if (product <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    if (product >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(product);
}

std::optional<DragExitRect> drag_exit_rect(platform::PhysicalPosition client, double scale,
                                           const OutboundDragSourceBounds& b) {
    const bool finite = std::isfinite(b.left) && std::isfinite(b.top) && std::isfinite(b.right) &&
                        std::isfinite(b.bottom);
    if (!finite || !(b.top < b.bottom) || !(b.left < b.right)) return std::nullopt;
    const double s = std::max(scale, 0.5);
    const DragExitRect rect{saturating_add(client.x, scaled_pixels(b.left, s)),
                            saturating_add(client.y, scaled_pixels(b.top, s)),
                            saturating_add(client.x, scaled_pixels(b.right, s)),
                            saturating_add(client.y, scaled_pixels(b.bottom, s))};
    if (rect.x0 >= rect.x1 || rect.y0 >= rect.y1) return std::nullopt;
    return rect;
}

std::optional<SharedFlag> start_minimize_on_drag_exit(platform::AppHandle& app, const platform::WindowPtr& window,
                                                      bool minimize_to_tray, bool minimize_on_drag_exit,
                                                      const std::optional<OutboundDragSourceBounds>& bounds) {
    const auto h = hooks();
    if (!minimize_on_drag_exit || !window || window->label() != "main") return std::nullopt;
    if (h.single_screen_mode && h.single_screen_mode()) return std::nullopt;
    if (window->is_always_on_top().value_or(false)) return std::nullopt;
    if (!bounds) return std::nullopt;
    const auto& b = *bounds;
    const bool finite = std::isfinite(b.left) && std::isfinite(b.top) && std::isfinite(b.right) &&
                        std::isfinite(b.bottom);
    if (!finite || !(b.top < b.bottom) || !(b.left < b.right)) return std::nullopt;
    auto native = window->native_handle();
    const auto client = window->inner_position();
    const auto scale = window->scale_factor();
    if (!native || !client || !scale) return std::nullopt;
    const auto rect = drag_exit_rect(*client, std::isnan(*scale) ? 0.5 : *scale, *bounds);
    if (!rect) return std::nullopt;
    if (const auto main = app.get_window("main"); main && h.save_window_geometry) h.save_window_geometry(*main);
    auto owned = app.shared_handle();
    if (!h.watch_drag_exit || !owned) return std::nullopt;
    auto flag = make_shared_flag();
    const bool started = app.runtime().spawn_thread(
        "drag exit watch", [owned, watch = h.watch_drag_exit, flag, native = *native, rect = *rect,
                            minimize_to_tray](std::stop_token) { watch(*owned, flag, native, rect, minimize_to_tray); });
    if (!started) return std::nullopt;
    return flag;
}

void take_drag_hint_window(std::optional<SharedFlag> replacement) {
    auto slot = drag_hint_follower_slot().lock();
    if (!slot) return;  // a poisoned slot is left alone
    if (**slot) (***slot)->store(false);
    **slot = std::move(replacement);
}

std::optional<SharedFlag> show_drag_hint_logo(platform::AppHandle& app) {
    const auto hint = app.get_window(drag_hint_label);
    if (!hint) return std::nullopt;
    auto native = hint->native_handle();
    if (!native) return std::nullopt;
    // The hint must never become the drop target under the cursor; a failure only costs that.
    (void)hint->set_ignore_cursor_events(true);
    (void)hint->eval("document.body.dataset.mode='logo'");  // the page's look only
    take_drag_hint_window();
    (*native)->post_hide();
    const double scale = drag_hint_scale(*hint);
    const auto h = hooks();
    if (!h.follow_cursor_with_drag_hint) return std::nullopt;
    auto flag = make_shared_flag();
    auto owned = app.shared_handle();
    if (!owned) return std::nullopt;
    const bool started = app.runtime().spawn_thread(
        "drag hint follower", [owned, follow = h.follow_cursor_with_drag_hint, native = *native, flag,
                               scale](std::stop_token) { follow(*owned, native, flag, scale); });
    if (!started) return std::nullopt;
    return flag;
}

}  // namespace vantorel::dcc
