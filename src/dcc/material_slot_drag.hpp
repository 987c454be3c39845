// Materials dragged out of 3ds Max onto the manager's window: the drop-target flag the front end
// switches, the tracker that follows a drag begun in 3ds Max over the first window that asked for
// it, and the event that tells the page where the cursor hovers, leaves and drops.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command_registry.hpp"
#include "platform/shell.hpp"
#include "records/render_records.hpp"

namespace vantorel::dcc {

inline constexpr std::string_view max_material_slot_drag_event = "max-material-slot-drag";
inline constexpr std::chrono::milliseconds material_slot_poll_period{12};
inline constexpr std::chrono::milliseconds material_slot_hover_interval{48};
// The larger of the horizontal and vertical distance from the press that makes a release a drop.
inline constexpr int material_slot_least_drop_distance = 8;

// Whether the manager's window takes materials dragged out of 3ds Max; off at start.
std::atomic<bool>& max_material_slot_drop_target();

// What one poll reads.
struct MaterialSlotPollInput {
    bool active = false;  // the drop-target flag
    bool left_button = false;
    std::optional<platform::PhysicalPosition> cursor;  // none when it could not be read
    std::optional<platform::Rect> window;              // none when it could not be read
    bool window_visible = false;
    std::optional<std::string> foreground_image;  // lower-case; read on a press edge only
    std::chrono::milliseconds now{0};
};

struct MaterialSlotTrackerState {
    bool armed = false;
    bool hovering = false;
    platform::PhysicalPosition start;
    std::chrono::milliseconds last_hover{0};
    bool previous_button = false;
};

// The state before the first poll of a tracker started at `started`.
MaterialSlotTrackerState material_slot_tracker_start(std::chrono::milliseconds started);

// Whether this poll is a press edge with the flag on: the only poll that needs the foreground
// program's image name.
bool material_slot_press_edge(const MaterialSlotTrackerState& state, const MaterialSlotPollInput& input);

// One poll: updates the state and answers the phase to emit, if any. The event carries this
// poll's cursor and rectangle.
std::optional<std::string_view> step_material_slot_tracker(MaterialSlotTrackerState& state,
                                                           const MaterialSlotPollInput& input);

// The payload: the cursor minus the rectangle's left and top (an unread cursor or rectangle counts
// as all zeros).
MaxMaterialSlotDragEvent material_slot_drag_event(std::string_view phase, const platform::Rect& window,
                                                  platform::PhysicalPosition cursor);

// Emits the event; a failed emission is ignored.
void emit_max_material_slot_drag(platform::AppHandle& app, std::string_view phase, const platform::Rect& window,
                                 platform::PhysicalPosition cursor);

// The tracker thread's body: polls every 12 ms on the application's clock until the runtime stops.
void track_max_material_slot_drag(std::shared_ptr<platform::AppHandle> app,
                                  std::shared_ptr<platform::NativeHandle> window);

// The command's body: stores the flag, then starts the tracker for this window when none runs yet.
commands::Result<> set_max_material_slot_drop_target(const platform::WindowPtr& window,
                                                     std::shared_ptr<platform::AppHandle> app, bool active);

}  // namespace vantorel::dcc
