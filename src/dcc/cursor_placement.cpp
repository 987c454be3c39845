#include "dcc/cursor_placement.hpp"

namespace vantorel::dcc {

namespace {

std::int32_t wrapping_subtract(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

}  // namespace

void place_window_at_cursor(const platform::AppHandle& app, platform::NativeHandle& window, std::int32_t offset) {
    const auto cursor = app.cursor_position();
    if (!cursor) return;
    window.move_topmost_to({wrapping_subtract(cursor->x, offset), wrapping_subtract(cursor->y, offset)});
}

}  // namespace vantorel::dcc
