// The native drag session: one drag of prepared files out of a window at a time, run from a
// blocking thread while its main-thread step drives the shell's file drag; the drop markers of
// 3ds Max material packages and the loading hint that waits for them; the drag folders.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dcc/drag_hint.hpp"
#include "platform/guarded.hpp"
#include "platform/shell.hpp"

namespace vantorel::dcc {

// DragSessionActive: set while a session runs.
std::atomic<bool>& drag_session_active();

struct DragOutcome {
    std::string outcome;  // "dropped" or "cancel"
    std::int32_t cursor_x = 0;
    std::int32_t cursor_y = 0;
};
// DragOutcomeSlot: filled by the drop callback on the main thread, read by the session.
using DragOutcomeSlot = std::shared_ptr<Guarded<std::optional<DragOutcome>>>;

// The drop callback: stores "cancel" or "dropped" with the position (a poisoned slot: nothing).
void record_drag_outcome(const DragOutcomeSlot& slot, bool cancelled, std::int32_t x, std::int32_t y);

// The default drag image (the built-in icon at 52 x 52).
std::vector<std::uint8_t> default_drag_icon_png();

// The start and done markers of a material package: beside it, its whole file name followed by
// ".dropstart" and ".dropdone"; "Max 材质拖拽包路径无效。" for a path without folder or name.
std::expected<std::pair<std::filesystem::path, std::filesystem::path>, std::string> drop_marker_paths(
    std::string_view package);

// <workspace temp>/outbound-drag/<kind> (not created).
std::filesystem::path outbound_drag_dir(std::string_view kind);

struct NativeDragSession {
    platform::WindowPtr window;                 // the invoking window
    std::vector<std::filesystem::path> paths;   // at least one
    std::optional<std::vector<std::uint8_t>> image;
    std::optional<SharedFlag> exit_flag;
    std::optional<SharedFlag> logo_flag;
    std::optional<std::string> package;         // a 3ds Max material drop package
    std::string context;                        // "Max 贴图拖拽", "Max 模型拖拽", "Max 材质拖拽", "系统拖拽"
    std::optional<std::string> trace_id;
    std::function<void()> on_drag_start;        // main thread, after the button check, before the drag
};

// Runs one drag on a blocking thread (never the main thread) and returns when it has ended:
// success (dropped or cancelled) or the message for the user.
std::expected<void, std::string> run_native_drag_session(platform::AppHandle& app, NativeDragSession session);

// The input of the main-thread step.
struct MainThreadDragStep {
    platform::WindowPtr window;
    std::vector<std::filesystem::path> paths;
    std::vector<std::uint8_t> image;
    DragOutcomeSlot outcome;
    std::optional<SharedFlag> logo_flag;
    std::optional<SharedFlag> exit_flag;
    std::promise<std::optional<std::string>> report;  // none: the drag ran
    std::function<void()> on_drag_start;
};

// On the main thread: stops the logo follower, hides the drag hint, refuses when the left button
// is up, otherwise runs `on_drag_start` and starts the file drag; when the drag has ended (or
// could not start) clears the exit flag and reports once.
void run_main_thread_drag_step(platform::AppHandle& app, MainThreadDragStep step);

// The loading hint after a material package was dropped.
struct LoadHint {
    std::filesystem::path done_marker;
    std::filesystem::path start_marker;
    std::string package;
    std::shared_ptr<platform::NativeHandle> window;  // the drag-hint window
    double scale = 1.0;
    SharedFlag flag;  // the same flag sits in the drag hint's slot
};

inline constexpr std::chrono::milliseconds load_hint_poll{8};
inline constexpr std::chrono::milliseconds load_hint_show_delay{300};
inline constexpr std::chrono::milliseconds load_hint_start_wait{1500};
inline constexpr std::chrono::milliseconds load_hint_longest{180'000};

// The body of the loading hint's thread: shows the hint beside the cursor once loading has
// started and lasted 300 ms, until the done marker appears, 180 s pass, no start marker came
// within 1.5 s or a newer drag took the window; writes exactly one "load_hint_end" line and hides
// the window only while the slot still holds its flag.
void watch_material_drop_load_hint(platform::AppHandle& app, LoadHint hint);

}  // namespace vantorel::dcc
