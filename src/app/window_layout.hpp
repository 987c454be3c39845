// The window-behaviour commands and the single-screen layout of the main window: the behaviour
// flags, always-on-top, entering and leaving single-screen mode, and the placement helpers they
// share with the alignment of the single-screen button.
//
// The two single-screen locks (the rectangle and the button point) are held only for one read or
// write of their value, never across a window operation; the single-screen flag is an atomic that
// the drag code reads without a lock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "app/window_behavior.hpp"
#include "app/window_states.hpp"
#include "platform/shell.hpp"
#include "records/settings_records.hpp"

namespace vantorel::commands {
class CommandRegistry;
}

namespace vantorel::app {

// The screen point, in physical pixels, of a logical offset (x, y) inside the window's client
// area: the inner position plus the offset times the scale factor (at least 0.5), each product
// rounded half away from zero and clamped to 0..2147483647, each sum saturating. None for a
// negative or non-finite offset, or when the position or the scale cannot be read.
std::optional<ScreenPoint> screen_point_in_window(const platform::Window& window, double x, double y);

// The compact rectangle of single-screen mode for an outer rectangle at scale factor `scale`
// (taken as at least 0.5): half the width and height (at least 1 each), moved to the top right of
// the old rectangle. Rounded products count not-a-number as 0 and are clamped to the 32-bit signed
// range; every sum and difference saturates. At scale 1: x + width - 104 - width / 2, y + 5.
WindowRectangle single_screen_window_rect(const WindowRectangle& outer, double scale);

// Moves the window to (x, y) in physical pixels, or centres it when the monitors can be listed and
// the centre of a width x height rectangle there lies on no work area. The shell's text of a
// failed move or centring.
std::expected<void, std::string> place_window_at_saved_position(platform::Window& window, std::int32_t x,
                                                                std::int32_t y, std::uint32_t width,
                                                                std::uint32_t height);

// Stores the four behaviour flags, then brings the desktop icon in line with the main window.
// "窗口设置状态不可用" (nothing changed) when the flags' lock is poisoned.
std::expected<void, std::string> set_window_behavior(platform::AppHandle& app, WindowBehaviorState& state,
                                                     const WindowBehaviorFlags& flags);

// Sets the window's always-on-top state; nothing is stored. The shell's text on failure.
std::expected<void, std::string> set_always_on_top(platform::Window& window, bool enabled);

// Records the button's screen point (none without a centre or for an unusable one), then enters
// single-screen mode (the window shrinks to the top right of its default-size rectangle) or
// leaves it (default size at the rectangle's old place, geometry stored). "主窗口不可用" from any
// window but "main"; "单屏按钮位置锁不可用" or "窗口状态锁不可用" for a poisoned lock; otherwise
// the shell's text of the step that failed.
std::expected<void, std::string> set_single_screen_window(const platform::WindowPtr& window, bool enabled,
                                                          const std::optional<SingleScreenButtonCenter>& center);

// Attaches `set_window_behavior`, `set_always_on_top` and `set_single_screen_window`.
void register_window_layout_commands(commands::CommandRegistry& registry);

}  // namespace vantorel::app
