#include "dcc/cursor_placement.hpp"

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/headless/headless_shell.hpp"
#include "support/recording_native_handle.hpp"

namespace {

using namespace std::chrono_literals;
using vantorel::platform::PhysicalPosition;
using vantorel::platform::headless::HeadlessShell;
using vantorel::test::RecordingNativeHandle;

constexpr std::int32_t i32_max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t i32_min = std::numeric_limits<std::int32_t>::min();

TEST(PlaceWindowAtCursor, MovesTheCornerOffsetUpAndLeftWithWrappingSubtraction) {
    struct Case {
        PhysicalPosition cursor;
        std::int32_t offset;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{500, 400}, 53, "move 447,347"},
        {{500, 400}, 80, "move 420,320"},
        {{10, -5}, 80, "move -70,-85"},
        {{i32_min + 5, 0}, 80, "move " + std::to_string(i32_max - 74) + ",-80"},
        {{0, i32_max}, -1, "move 1," + std::to_string(i32_min)},
    };
    auto shell = HeadlessShell::create(1);
    for (const auto& c : cases) {
        shell->set_pointer_timeline({{0ms, c.cursor, true}});
        RecordingNativeHandle window;
        vantorel::dcc::place_window_at_cursor(*shell, window, c.offset);
        EXPECT_EQ(window.calls(), std::vector<std::string>{c.expected}) << c.expected;
    }
    shell->shutdown();
}

TEST(PlaceWindowAtCursor, DoesNothingWithoutAPointerPosition) {
    auto shell = HeadlessShell::create(1);
    shell->inject_failure("cursor_position", "no pointer");
    RecordingNativeHandle window;
    vantorel::dcc::place_window_at_cursor(*shell, window, 53);
    EXPECT_TRUE(window.calls().empty());
    shell->shutdown();
}

}  // namespace
