#include "dcc/material_slot_drag.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "base/process_query.hpp"
#include "dcc/material_slot_drag_watcher.hpp"
#include "dcc/max_bridge_status.hpp"
#include "records/json_codec.hpp"

namespace vantorel::dcc {
namespace {

bool cursor_inside(const MaterialSlotPollInput& input) {
    if (!input.cursor || !input.active || !input.window || !input.window_visible) return false;
    const auto x = static_cast<std::int64_t>(input.cursor->x);
    const auto y = static_cast<std::int64_t>(input.cursor->y);
    const auto left = static_cast<std::int64_t>(input.window->x);
    const auto top = static_cast<std::int64_t>(input.window->y);
    return left <= x && x < left + input.window->width && top <= y && y < top + input.window->height;
}

// The foreground program's lower-case image name, when the shell can tell its process.
std::optional<std::string> foreground_image(const platform::AppHandle& app) {
    const auto process = app.foreground_process_id();
    if (!process || *process == 0 || *process > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max()))
        return std::nullopt;
    return base::process_exe_name_lowercase(static_cast<pid_t>(*process));
}

}  // namespace

std::atomic<bool>& max_material_slot_drop_target() {
    static std::atomic<bool> active{false};
    return active;
}

MaterialSlotTrackerState material_slot_tracker_start(std::chrono::milliseconds started) {
    MaterialSlotTrackerState state;
    state.last_hover = started - std::chrono::seconds(1);
    return state;
}

bool material_slot_press_edge(const MaterialSlotTrackerState& state, const MaterialSlotPollInput& input) {
    return input.left_button && !state.previous_button && input.active;
}

std::optional<std::string_view> step_material_slot_tracker(MaterialSlotTrackerState& state,
                                                           const MaterialSlotPollInput& input) {
    if (material_slot_press_edge(state, input) && input.foreground_image == max_process_name && input.cursor) {
        state.armed = true;
        state.start = *input.cursor;
    }
    std::optional<std::string_view> phase;
    if (state.armed) {
        const bool inside = cursor_inside(input);
        if (input.left_button) {
            if (inside && !state.hovering) {
                phase = "hover";
                state.last_hover = input.now;
                state.hovering = true;
            } else if (inside) {
                if (input.now - state.last_hover >= material_slot_hover_interval) {
                    phase = "hover";
                    state.last_hover = input.now;
                }
            } else if (state.hovering) {
                phase = "leave";
                state.hovering = false;
            }
            if (!input.active) state.armed = false;
        } else {
            const auto dx = std::llabs(static_cast<long long>(input.cursor ? input.cursor->x : 0) - state.start.x);
            const auto dy = std::llabs(static_cast<long long>(input.cursor ? input.cursor->y : 0) - state.start.y);
            if (input.active && inside && std::max(dx, dy) >= material_slot_least_drop_distance) phase = "drop";
            else if (state.hovering) phase = "leave";
            state.armed = false;
            state.hovering = false;
        }
    }
    state.previous_button = input.left_button;
    return phase;
}

MaxMaterialSlotDragEvent material_slot_drag_event(std::string_view phase, const platform::Rect& window,
                                                  platform::PhysicalPosition cursor) {
    MaxMaterialSlotDragEvent event;
    event.phase = std::string(phase);
    event.position.x = static_cast<std::int32_t>(static_cast<std::int64_t>(cursor.x) - window.x);
    event.position.y = static_cast<std::int32_t>(static_cast<std::int64_t>(cursor.y) - window.y);
    return event;
}

void emit_max_material_slot_drag(platform::AppHandle& app, std::string_view phase, const platform::Rect& window,
                                 platform::PhysicalPosition cursor) {
    // The emitter never fails its caller; a page that misses one event sees the next poll's.
    app.emit(max_material_slot_drag_event, json::to_compact(material_slot_drag_event(phase, window, cursor)));
}

void track_max_material_slot_drag(std::shared_ptr<platform::AppHandle> app,
                                  std::shared_ptr<platform::NativeHandle> window) {
    auto state = material_slot_tracker_start(app->monotonic_now());
    const auto stop = app->runtime().stop_token();
    while (!stop.stop_requested()) {
        MaterialSlotPollInput input;
        input.active = max_material_slot_drop_target().load();
        input.left_button = app->left_button_down();
        if (auto cursor = app->cursor_position()) input.cursor = *cursor;
        input.window = window->outer_rect();
        input.window_visible = window->is_visible();
        input.now = app->monotonic_now();
        if (material_slot_press_edge(state, input)) input.foreground_image = foreground_image(*app);
        if (const auto phase = step_material_slot_tracker(state, input))
            emit_max_material_slot_drag(*app, *phase, input.window.value_or(platform::Rect{}),
                                        input.cursor.value_or(platform::PhysicalPosition{}));
        app->sleep_for(material_slot_poll_period);
    }
}

commands::Result<> set_max_material_slot_drop_target(const platform::WindowPtr& window,
                                                     std::shared_ptr<platform::AppHandle> app, bool active) {
    max_material_slot_drop_target().store(active);
    auto handle = window->native_handle();
    if (!handle) return std::unexpected("无法读取管理器窗口：" + handle.error());
    auto owned = app->shared_handle();
    if (!owned) owned = std::move(app);
    start_material_slot_drag_watcher(std::move(owned), [native = *handle](AppHandlePtr watcher_app) {
        track_max_material_slot_drag(std::move(watcher_app), native);
    });
    return {};
}

}  // namespace vantorel::dcc
