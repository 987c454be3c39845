/*
 * Checks when a drag out of the main window starts an exit watch, and which rectangle that watch
 * gets, by replacing the window hooks with recorders. The fixture's hooks work on its own members:
 * a test sets `single_screen`, calls `start_minimize_on_drag_exit`, then reads `saved` and the
 * `watched` promise. Accepted drags report physical pixels offset by the window position set in
 * `SetUp`. Two tests without the fixture cover the pixel arithmetic at its limits and the behavior
 * read with no hooks set.
 */
#include "dcc/drag_hint.hpp"

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/headless/headless_shell.hpp"

namespace {

using namespace std::chrono_literals;
using vantorel::platform::Monitor;
using vantorel::platform::PhysicalPosition;
using vantorel::platform::Rect;
using vantorel::platform::headless::HeadlessShell;
namespace dcc = vantorel::dcc;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Hooks that record the watch they were asked to start.
class DragExitWatch : public ::testing::Test {
protected:
    void SetUp() override {
        dcc::DragWindowHooks hooks;
        hooks.single_screen_mode = [this] { return single_screen; };
        hooks.save_window_geometry = [this](vantorel::platform::Window& w) { saved.push_back(w.label()); };
        // A promise takes one value, so a second watch on the same promise would throw
        // `std::future_error` here.
        hooks.watch_drag_exit = [this](vantorel::platform::AppHandle&, dcc::SharedFlag, auto, dcc::DragExitRect rect,
                                       bool hide) { watched.set_value({rect, hide}); };
        dcc::set_drag_window_hooks(std::move(hooks));
        shell = HeadlessShell::create(1);
        // This position is the origin of the expected rectangles below.
        ASSERT_TRUE(shell->get_window("main")->set_position({100, 200}));
    }
    void TearDown() override {
        // Threads stop before the hooks are replaced, because the hooks capture `this` and must
        // not run once the fixture is gone.
        shell->runtime().stop_threads();
        dcc::set_drag_window_hooks({});
    }
    void set_scale(double scale) { shell->set_monitors({Monitor{"m", Rect{0, 0, 4000, 3000}, Rect{0, 0, 4000, 3000}, scale}}); }

    bool single_screen = false;
    std::vector<std::string> saved;
    std::promise<std::pair<dcc::DragExitRect, bool>> watched;
    std::shared_ptr<HeadlessShell> shell;
};

TEST_F(DragExitWatch, StartsOnlyForAUsableDragFromTheMainWindow) {
    // Each row departs from an acceptable call in one respect, so a row that starts a watch names
    // the condition that no longer refuses.
    const dcc::OutboundDragSourceBounds good{10, 10, 50, 50};
    struct Case {
        const char* name;
        const char* label;
        bool option;
        bool on_top;
        bool single;
        std::optional<dcc::OutboundDragSourceBounds> bounds;
    };
    const std::vector<Case> cases = {
        {"option off", "main", false, false, false, good},
        {"desktop icon", "desktop-icon", true, false, false, good},
        {"always on top", "main", true, true, false, good},
        {"single screen", "main", true, false, true, good},
        {"no bounds", "main", true, false, false, std::nullopt},
        {"left equals right", "main", true, false, false, dcc::OutboundDragSourceBounds{10, 10, 10, 50}},
        {"top after bottom", "main", true, false, false, dcc::OutboundDragSourceBounds{10, 60, 50, 50}},
        {"not a number", "main", true, false, false, dcc::OutboundDragSourceBounds{nan, 10, 50, 50}},
        {"infinite", "main", true, false, false, dcc::OutboundDragSourceBounds{10, 10, inf, 50}},
    };
    for (const auto& c : cases) {
        single_screen = c.single;
        ASSERT_TRUE(shell->get_window("main")->set_always_on_top(c.on_top));
        EXPECT_FALSE(dcc::start_minimize_on_drag_exit(*shell, shell->get_window(c.label), true, c.option, c.bounds))
            << c.name;
    }
    // A refusal has to come before the geometry is saved.
    EXPECT_TRUE(saved.empty());
}

TEST_F(DragExitWatch, TheRectangleIsPhysicalWithTheScaleAtLeastAHalf) {
    struct Case {
        double scale;
        dcc::OutboundDragSourceBounds bounds;
        bool hide;
        dcc::DragExitRect expected;
    };
    // With the window at {100, 200}, the first row gives 10.2 × 1.25 = 12.75, rounded to 13, so x0
    // is 113. In the second the scale 0.3 is raised to 0.5, so 21 × 0.5 = 10.5 becomes 11 and x1
    // is 111.
    const std::vector<Case> cases = {
        {1.25, {10.2, 4.0, 20.0, 8.4}, true, {113, 205, 125, 211}},
        {0.3, {10.0, 10.0, 21.0, 31.0}, false, {105, 205, 111, 216}},
        {1.0, {-2.5, 0.5, 2.5, 1.5}, true, {97, 201, 103, 202}},  // halves away from zero
    };
    for (const auto& c : cases) {
        // A fresh promise for each row, since the previous one has already been satisfied.
        watched = {};
        set_scale(c.scale);
        auto flag = dcc::start_minimize_on_drag_exit(*shell, shell->get_window("main"), c.hide, true, c.bounds);
        ASSERT_TRUE(flag) << c.scale;
        EXPECT_TRUE((*flag)->load());
        auto future = watched.get_future();
        ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
        const auto [rect, hide] = future.get();
        EXPECT_EQ(rect, c.expected) << c.scale;
        EXPECT_EQ(hide, c.hide);
    }
    EXPECT_EQ(saved, (std::vector<std::string>{"main", "main", "main"}));
    // A rectangle that rounds to nothing starts no watch.
    set_scale(1.0);
    // Left is below right as given, but 10.1 and 10.3 both round to 10, so emptiness must be
    // tested after rounding too.
    EXPECT_FALSE(dcc::start_minimize_on_drag_exit(*shell, shell->get_window("main"), true, true,
                                                  dcc::OutboundDragSourceBounds{10.1, 10, 10.3, 20}));
}

TEST(DragExitRect, SaturatesAtThe32BitRange) {
    constexpr auto max = std::numeric_limits<std::int32_t>::max();
    constexpr auto min = std::numeric_limits<std::int32_t>::min();
    // Converting an out-of-range double to an integer is undefined in C++, so the value has to be
    // clamped before the cast.
    EXPECT_EQ(dcc::scaled_pixels(1e300, 1.0), max);
    EXPECT_EQ(dcc::scaled_pixels(-1e300, 1.0), min);
    EXPECT_EQ(dcc::scaled_pixels(2.5, 1.0), 3);
    EXPECT_EQ(dcc::scaled_pixels(-2.5, 1.0), -3);
    // The window offset counts towards the limit as well: the sum of max - 10 and a huge width
    // must stop at max, not wrap to a negative edge.
    const auto rect = dcc::drag_exit_rect(PhysicalPosition{max - 10, 0}, 1.0, {0, 0, 1e12, 5});
    ASSERT_TRUE(rect);
    EXPECT_EQ(rect->x1, max);
}

TEST(DragWindowBehavior, ReadsAllOnWithoutTheState) {
    dcc::set_drag_window_hooks({});
    auto shell = HeadlessShell::create(1);
    EXPECT_EQ(dcc::read_drag_window_behavior(*shell), std::pair(true, true));
}

}  // namespace
