// Keeping a small window at the mouse pointer (the drag hint).
#pragma once

#include <cstdint>

#include "platform/shell.hpp"

namespace vantorel::dcc {

// Moves the window, top-most, so that its top-left corner lies `offset` pixels up and left of the
// pointer (32-bit wrapping subtraction), without activating or resizing it and without waiting
// for the window's thread. Nothing when the pointer position cannot be read.
void place_window_at_cursor(const platform::AppHandle& app, platform::NativeHandle& window, std::int32_t offset);

}  // namespace vantorel::dcc
