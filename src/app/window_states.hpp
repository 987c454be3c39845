// The window shell's process-wide objects: the single-screen layout's saved window rectangle
// and button point.//
// Each is created empty by whichever thread uses it first (threads that arrive meanwhile wait),
// lives until the process ends and is never replaced; each accessor answers a reference to it. A
// poisoned lock is never repaired: its user reports its own failure text or skips its work, and
// `poison_for_test()` of each lock makes those paths reachable in tests.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/guarded.hpp"

namespace vantorel::app {

// A window's outer rectangle in physical pixels.
struct WindowRectangle {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const WindowRectangle&) const = default;
};

// A point on the screen in physical pixels.
struct ScreenPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const ScreenPoint&) const = default;
};

// SingleScreenWindowState: the main window's outer rectangle when single-screen mode was entered.
Guarded<std::optional<WindowRectangle>>& single_screen_window_state();

// SingleScreenButtonPoint: the screen point of the single-screen button's centre.
Guarded<std::optional<ScreenPoint>>& single_screen_button_point();

}  // namespace vantorel::app
