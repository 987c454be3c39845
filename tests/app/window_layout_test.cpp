/*
 * Drives the commands that change the main window's layout through a headless shell and checks the
 * answers, the window's rectangle and the state left behind. Entering single-screen mode records a
 * full-size rectangle, shrinks the window towards its top right and may record where a button was
 * on screen. An alignment call uses that point up, and leaving puts the rectangle back and stores
 * the geometry. The mode flag, the rectangle and the point are process-wide, so the order of calls
 * matters and a test can affect the next one unless they are cleared.
 */
#include "app/window_layout.hpp"

#include <unistd.h>

#include <cmath>
#include <limits>
#include <optional>

#include "app/window_geometry.hpp"
#include "app/window_states.hpp"
#include "window_shell_fixture.hpp"

namespace {
namespace app = vantorel::app;

using namespace window_test;
using nlohmann::json;
using platform::Answer;
using platform::Monitor;
using platform::PhysicalPosition;
using platform::Rect;
using platform::WindowSize;
using vantorel::WindowGeometry;
using Kind = platform::headless::CallOutcome::Kind;

constexpr std::int32_t layout_i32_max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t layout_i32_min = std::numeric_limits<std::int32_t>::min();
constexpr std::uint32_t layout_u32_max = std::numeric_limits<std::uint32_t>::max();

// A command that succeeds without a value answers with the JSON text null.
const Answer layout_null_answer = Answer::success("null");
Answer layout_failure(std::string text) { return Answer::failure(std::move(text)); }

// In these accesses the first star unwraps the result of locking and the second goes through the
// guard to the value. The unwrapping is unchecked, so the helpers may only be used while the locks
// aren't poisoned.
void reset_single_screen_state() {
    **app::single_screen_window_state().lock() = std::nullopt;
    **app::single_screen_button_point().lock() = std::nullopt;
}

// The value is copied while the temporary guard still holds the lock, so callers compare a
// snapshot.
std::optional<app::WindowRectangle> stored_rect() { return **app::single_screen_window_state().lock(); }
std::optional<app::ScreenPoint> stored_point() { return **app::single_screen_button_point().lock(); }

// Leaves the buttonCenter key out altogether, which is how a call without a centre looks to the
// command.
json single(bool enabled) { return json{{"enabled", enabled}}; }
json single(bool enabled, double x, double y) { return json{{"enabled", enabled}, {"buttonCenter", {{"x", x}, {"y", y}}}}; }

// Clears the recorded rectangle and point both before and after a test, because they belong to the
// process and not to the fixture object.
class WindowLayout : public WindowShell {
protected:
    void SetUp() override {
        WindowShell::SetUp();
        reset_single_screen_state();
    }
    void TearDown() override {
        WindowShell::TearDown();
        reset_single_screen_state();
    }

    // Ends by clearing the operation log, so that later checks see only what the command under
    // test did. The ASSERT macros return from this helper alone; the calling test goes on after a
    // failure here.
    void place(Rect rect) {
        const auto main = window("main");
        ASSERT_TRUE(main->set_size(WindowSize::physical(rect.width, rect.height)));
        ASSERT_TRUE(main->set_position(PhysicalPosition{rect.x, rect.y}));
        shell_->clear_window_operations();
    }

    // Uses EXPECT because the ASSERT macros can't be used in a function that returns a value. The
    // outcome's answer is returned even if the kind was wrong.
    Answer answer(std::string_view label, const std::string& command, json args) {
        const auto outcome = call(label, command, std::move(args));
        EXPECT_EQ(outcome.kind, Kind::Answered);
        return outcome.answer;
    }
    Answer set_single(json args) { return answer("main", "set_single_screen_window", std::move(args)); }

    std::optional<WindowGeometry> stored_geometry() const { return app::load_window_geometry(); }
};

// ---------------------------------------------------------------------------------------------
// Entering and leaving

TEST_F(WindowLayout, EnteringShrinksToTheTopRightAndLeavingPutsTheDefaultSizeBack) {
    place(Rect{100, 100, 800, 600});
    EXPECT_EQ(set_single(single(true)), layout_null_answer);
    // The default size (1200 x 720 on this monitor) is applied first, then halved.
    EXPECT_EQ(state("main").outer, (Rect{596, 105, 600, 360}));
    EXPECT_TRUE(app::single_screen_mode_active().load());
    // The recorded rectangle already has the default size: the original 800 x 600 is not
    // remembered and doesn't come back on leaving.
    EXPECT_EQ(stored_rect(), (app::WindowRectangle{100, 100, 1200, 720}));
    // Entering must not write window.json, or the compact size could be restored as the normal one
    // at a later start.
    EXPECT_FALSE(stored_geometry());

    EXPECT_EQ(set_single(single(false)), layout_null_answer);
    EXPECT_EQ(state("main").outer, (Rect{100, 100, 1200, 720}));
    EXPECT_FALSE(app::single_screen_mode_active().load());
    EXPECT_FALSE(stored_rect());
    // Leaving is the step that writes the geometry, with the rectangle the window has after the
    // restore.
    EXPECT_EQ(stored_geometry(), (WindowGeometry{100, 100, 1200, 720, false}));
}

TEST_F(WindowLayout, EnteringAtAFractionalScaleRoundsEachOffset) {
    // The monitor carries the scale, so it has to be replaced before the command runs.
    shell_->set_monitors({Monitor{"m", Rect{0, 0, 1920, 1080}, Rect{0, 0, 1920, 1040}, 1.25}});
    place(Rect{100, 100, 800, 600});
    EXPECT_EQ(set_single(single(true)), layout_null_answer);
    // Default 1200 x 720 logical is 1500 x 900 physical: x = 100 + 1500 - 151 - 750 + 21, y = 100 + 23 - 16.
    EXPECT_EQ(state("main").outer, (Rect{720, 107, 750, 450}));
    // The recorded rectangle is in physical pixels: 1200 x 1.25 = 1500 and 720 x 1.25 = 900.
    EXPECT_EQ(stored_rect(), (app::WindowRectangle{100, 100, 1500, 900}));
}

TEST(SingleScreenRect, FollowsTheRoundingAndSaturationRules) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        app::WindowRectangle outer;
        double scale;
        app::WindowRectangle expected;
    };
    // Each offset is scaled and rounded by itself: at 1.25 the top moves by 23 - 16 = 7, whereas
    // rounding the difference, 5 x 1.25 = 6.25, would give 6. The right edge is capped before the
    // other steps: with the unsigned maximum, 2147483647 - 121 - 2147483647 + 17 = -104. For the
    // top the two offsets are combined first, so a window at the limit stays there. Halving rounds
    // down, but never below 1.
    const Case cases[] = {
        {"scale 1", {100, 100, 1200, 720}, 1.0, {596, 105, 600, 360}},
        {"scale 1.25", {0, 0, 1000, 1000}, 1.25, {370, 7, 500, 500}},
        {"scale 0.3 counts as 0.5", {0, 0, 1000, 1000}, 0.3, {448, 2, 500, 500}},
        {"a width and height of 1", {0, 0, 1, 1}, 1.0, {-104, 5, 1, 1}},
        {"no size at all", {0, 0, 0, 0}, 1.0, {-105, 5, 1, 1}},
        {"the unsigned maximum", {0, 0, layout_u32_max, layout_u32_max}, 1.0, {-104, 5, 2147483647u, 2147483647u}},
        {"right edge past the limit", {layout_i32_max, layout_i32_max, 1000, 1000}, 1.0, {layout_i32_max - 604, layout_i32_max, 500, 500}},
        {"left edge at the limit", {layout_i32_min, layout_i32_min, 0, 0}, 1.0, {layout_i32_min + 17, layout_i32_min + 5, 1, 1}},
        {"not a number scales to 0", {0, 0, 1000, 1000}, nan, {500, 0, 500, 500}},
        {"huge products are clamped", {0, 0, 1000, 1000}, 1e12, {500, 0, 500, 500}},
    };
    for (const auto& c : cases) EXPECT_EQ(app::single_screen_window_rect(c.outer, c.scale), c.expected) << c.what;
}

TEST_F(WindowLayout, EnteringTwiceOnlyReplacesTheButtonPoint) {
    place(Rect{100, 100, 800, 600});
    // The point is taken where the button is before the window changes.
    ASSERT_EQ(set_single(single(true, 10, 10)), layout_null_answer);
    EXPECT_EQ(stored_point(), (app::ScreenPoint{110, 110}));
    shell_->clear_window_operations();

    EXPECT_EQ(set_single(single(true, 20, 30)), layout_null_answer);
    // The second point is measured from the shrunken window at (596, 105): 596 + 20 = 616 and 105
    // + 30 = 135.
    EXPECT_EQ(stored_point(), (app::ScreenPoint{616, 135}));
    EXPECT_EQ(state("main").outer, (Rect{596, 105, 600, 360}));
    // Recording again here would replace the full-size rectangle with the compact one, and leaving
    // could no longer bring the full size back.
    EXPECT_EQ(stored_rect(), (app::WindowRectangle{100, 100, 1200, 720}));
    EXPECT_EQ(operations({"main.set_size", "main.set_position", "main.unmaximize"}), std::vector<std::string>{});

    // A call without a centre empties the point.
    EXPECT_EQ(set_single(single(true)), layout_null_answer);
    // The mode is still on, so an old point would otherwise survive and steer the next alignment.
    EXPECT_FALSE(stored_point());
}

TEST_F(WindowLayout, LeavingWhenNeverEnteredAppliesTheDefaultSizeAndStoresTheGeometry) {
    place(Rect{300, 200, 800, 600});
    EXPECT_EQ(set_single(single(false)), layout_null_answer);
    // With no recorded rectangle the window keeps its position and only takes the default size.
    EXPECT_EQ(state("main").outer, (Rect{300, 200, 1200, 720}));
    EXPECT_EQ(stored_geometry(), (WindowGeometry{300, 200, 1200, 720, false}));
    EXPECT_FALSE(app::single_screen_mode_active().load());
}

TEST_F(WindowLayout, EnteringWhileMaximisedRestoresTheDefaultSizeAndPositionFirst) {
    // The file says (100, 100) while the window is placed at (400, 300), so the expected
    // rectangles show that the position comes from the file.
    ASSERT_TRUE(app::write_window_geometry(WindowGeometry{100, 100, 1200, 720, false}));
    place(Rect{400, 300, 800, 600});
    ASSERT_TRUE(window("main")->maximize());
    // maximize() above is an operation too; the log is emptied so that the first entry belongs to
    // the command.
    shell_->clear_window_operations();

    EXPECT_EQ(set_single(single(true)), layout_null_answer);
    const auto ops = operations({"main.unmaximize", "main.set_size", "main.set_position"});
    // Must stop the test on failure, since front() on an empty vector is undefined.
    ASSERT_GE(ops.size(), 2u);
    // The order matters: the size and position are to be applied to a window that is no longer
    // maximised.
    EXPECT_EQ(ops.front(), "main.unmaximize");
    EXPECT_FALSE(state("main").maximized);
    EXPECT_EQ(stored_rect(), (app::WindowRectangle{100, 100, 1200, 720}));
    EXPECT_EQ(state("main").outer, (Rect{596, 105, 600, 360}));

    // An unmaximise that fails is the answer; the mode stays off.
    app::single_screen_mode_active().store(false);
    // With the flag and the rectangle cleared, the next call takes the full entry path again
    // instead of only replacing the button point.
    reset_single_screen_state();
    ASSERT_TRUE(window("main")->maximize());
    shell_->inject_failure("main.unmaximize", "cannot restore");
    EXPECT_EQ(set_single(single(true)), layout_failure("cannot restore"));
    EXPECT_FALSE(app::single_screen_mode_active().load());
    EXPECT_FALSE(stored_rect());
}

TEST_F(WindowLayout, FailuresWhileEnteringLeaveTheModeOff) {
    struct Case {
        const char* key;
        const char* text;
    };
    const Case cases[] = {
        {"main.set_position", "cannot move"},
        {"main.set_size", "cannot size"},
        {"main.outer_position", "position unknown"},
        {"main.outer_size", "size unknown"},
        {"main.scale_factor", "scale unknown"},
    };
    for (const auto& c : cases) {
        // Starts at the default size, so the same rectangle is expected afterwards whether the
        // command failed before changing anything or had to undo a change.
        place(Rect{100, 100, 1200, 720});
        shell_->inject_failure(c.key, c.text);
        EXPECT_EQ(set_single(single(true)), layout_failure(c.text)) << c.key;
        // Has to be lifted before the next pass, because place() itself sets the size and the
        // position.
        shell_->clear_failure(c.key);
        // A failed move puts the size back (and tries the position).
        EXPECT_EQ(state("main").outer, (Rect{100, 100, 1200, 720})) << c.key;
        EXPECT_FALSE(app::single_screen_mode_active().load()) << c.key;
        EXPECT_FALSE(stored_rect()) << c.key;
    }
}

TEST_F(WindowLayout, FailuresWhileLeaving) {
    // A size that cannot be read: the mode stays on with its rectangle.
    place(Rect{100, 100, 1200, 720});
    // The mode has to be on first; otherwise there would be no recorded rectangle whose fate could
    // be checked.
    ASSERT_EQ(set_single(single(true)), layout_null_answer);
    shell_->inject_failure("main.outer_size", "size unknown");
    EXPECT_EQ(set_single(single(false)), layout_failure("size unknown"));
    shell_->clear_failure("main.outer_size");
    // Flag and rectangle survive together, so the caller can try to leave again, as the second
    // half does.
    EXPECT_TRUE(app::single_screen_mode_active().load());
    EXPECT_TRUE(stored_rect());

    // A placement that fails: the mode is off all the same, no geometry is stored.
    shell_->inject_failure("main.set_position", "cannot move");
    EXPECT_EQ(set_single(single(false)), layout_failure("cannot move"));
    shell_->clear_failure("main.set_position");
    // Unlike the failed read above, a failed placement comes too late to keep the mode: flag and
    // rectangle are given up, so a further attempt would have no rectangle to return to.
    EXPECT_FALSE(app::single_screen_mode_active().load());
    EXPECT_FALSE(stored_rect());
    EXPECT_FALSE(stored_geometry());
}

TEST_F(WindowLayout, LeavingCentresARectangleThatIsOffScreen) {
    place(Rect{100, 100, 1200, 720});
    // Turns the mode on first, so that the rectangle written over the recorded one below is what
    // leaving tries to restore.
    ASSERT_EQ(set_single(single(true)), layout_null_answer);
    **app::single_screen_window_state().lock() = app::WindowRectangle{5000, 5000, 10, 10};
    EXPECT_EQ(set_single(single(false)), layout_null_answer);
    // Centred in the 1920 x 1040 work area; the window keeps its current size, not the stored one.
    EXPECT_EQ(state("main").outer, (Rect{360, 160, 1200, 720}));
    // The file receives the rectangle after centring, (1920 - 1200) / 2 = 360 and (1040 - 720) / 2
    // = 160, and not the unreachable 5000.
    EXPECT_EQ(stored_geometry(), (WindowGeometry{360, 160, 1200, 720, false}));
}

TEST_F(WindowLayout, OnlyTheMainWindowMayChangeItsLayout) {
    place(Rect{100, 100, 1200, 720});
    **app::single_screen_button_point().lock() = app::ScreenPoint{9, 9};
    EXPECT_EQ(answer("desktop-icon", "set_single_screen_window", single(true, 1, 1)), layout_failure("主窗口不可用"));
    EXPECT_EQ(answer("desktop-icon", "align_single_screen_window_button", json{{"buttonCenter", {{"x", 1}, {"y", 1}}}}),
              layout_failure("主窗口不可用"));
    // The refused call carried a centre of its own, so the untouched point shows that the caller
    // is checked before any state changes.
    EXPECT_EQ(stored_point(), (app::ScreenPoint{9, 9}));
    EXPECT_FALSE(app::single_screen_mode_active().load());
    EXPECT_EQ(state("main").outer, (Rect{100, 100, 1200, 720}));
}

// ---------------------------------------------------------------------------------------------
// The button point and the alignment

TEST_F(WindowLayout, AlignmentBringsTheButtonBackUnderTheRecordedPointOnce) {
    place(Rect{100, 100, 800, 600});
    // Recorded at (100 + 500, 100 + 20), before the window shrinks to (596, 105).
    ASSERT_EQ(set_single(single(true, 500, 20)), layout_null_answer);
    // The compact page has the button 450 logical pixels into the client area: the window moves so
    // that it lies at (600, 120) again.
    EXPECT_EQ(answer("main", "align_single_screen_window_button", json{{"buttonCenter", {{"x", 450}, {"y", 20}}}}),
              layout_null_answer);
    // The target less the button's offset gives the new corner: 600 - 450 = 150 and 120 - 20 =
    // 100. The size stays as it was.
    EXPECT_EQ(state("main").outer, (Rect{150, 100, 600, 360}));
    EXPECT_FALSE(stored_point());

    // The point was taken: a second alignment moves nothing.
    shell_->clear_window_operations();
    // Would shift the window if a point were still recorded, because the offset now differs from
    // the one used before.
    EXPECT_EQ(answer("main", "align_single_screen_window_button", json{{"buttonCenter", {{"x", 0}, {"y", 0}}}}),
              layout_null_answer);
    EXPECT_EQ(operations({"main.set_position"}), std::vector<std::string>{});

    // A centre with a negative coordinate stores no point, so the next alignment moves nothing.
    ASSERT_EQ(set_single(single(true, -1, 20)), layout_null_answer);
    // The negative centre doesn't fail the command; it counts as no centre.
    EXPECT_FALSE(stored_point());
    EXPECT_EQ(answer("main", "align_single_screen_window_button", json{{"buttonCenter", {{"x", 0}, {"y", 0}}}}),
              layout_null_answer);
    EXPECT_EQ(operations({"main.set_position"}), std::vector<std::string>{});
}

TEST_F(WindowLayout, ScreenPointOfAClientOffset) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        double scale;
        Rect outer;
        double x, y;
        std::optional<app::ScreenPoint> expected;
    };
    // The offset is scaled, rounded and clamped before it is added to the window's position. At
    // scale 1.5, 3 becomes 4.5 and then 5, giving 105. 2.5 becomes 3, where rounding to even would
    // give 2. 1e300 is first cut to the largest 32-bit value, so the sum with -100 ends 100 below
    // the limit. Negative zero isn't treated as negative.
    const Case cases[] = {
        {"plain", 1.0, {100, 200, 800, 600}, 10, 20, app::ScreenPoint{110, 220}},
        {"negative x", 1.0, {100, 200, 800, 600}, -1, 20, std::nullopt},
        {"negative y", 1.0, {100, 200, 800, 600}, 0, -0.25, std::nullopt},
        {"infinite", 1.0, {100, 200, 800, 600}, inf, 0, std::nullopt},
        {"not a number", 1.0, {100, 200, 800, 600}, 0, nan, std::nullopt},
        {"negative zero", 1.0, {100, 200, 800, 600}, -0.0, -0.0, app::ScreenPoint{100, 200}},
        {"halves away from zero", 1.0, {100, 200, 800, 600}, 10.5, 2.5, app::ScreenPoint{111, 203}},
        {"scale 1.5", 1.5, {100, 200, 800, 600}, 3, 5, app::ScreenPoint{105, 208}},
        {"scale 0.3 counts as 0.5", 0.3, {100, 200, 800, 600}, 5, 3, app::ScreenPoint{103, 202}},
        {"sum saturates", 1.0, {layout_i32_max - 5, 0, 800, 600}, 10, 0, app::ScreenPoint{layout_i32_max, 0}},
        {"huge offset clamps", 1.0, {-100, 0, 800, 600}, 1e300, 0, app::ScreenPoint{layout_i32_max - 100, 0}},
    };
    // The scale is read from the monitor, so each case installs its own before placing the window.
    for (const auto& c : cases) {
        shell_->set_monitors({Monitor{"m", Rect{layout_i32_min / 2, layout_i32_min / 2, layout_u32_max / 2, layout_u32_max / 2},
                                      Rect{layout_i32_min / 2, layout_i32_min / 2, layout_u32_max / 2, layout_u32_max / 2}, c.scale}});
        place(c.outer);
        EXPECT_EQ(app::screen_point_in_window(*window("main"), c.x, c.y), c.expected) << c.what;
    }

    // Both readings are needed, and losing either gives no point instead of one computed from a
    // default. The lookup asks for the inner position, which matches the outer one in the cases
    // above.
    for (const char* key : {"main.inner_position", "main.scale_factor"}) {
        shell_->inject_failure(key, "cannot read");
        EXPECT_EQ(app::screen_point_in_window(*window("main"), 1, 1), std::nullopt) << key;
        // Lifted so that the second key is tested by itself and not together with the first.
        shell_->clear_failure(key);
    }
}

// ---------------------------------------------------------------------------------------------
// Behaviour flags and always on top

TEST_F(WindowLayout, BehaviourFlagsAreStoredAndTheIconFollowsAtOnce) {
    place_main(true);
    // The icon has to be visible beforehand, otherwise finding it hidden after the command would
    // prove nothing.
    ASSERT_TRUE(window("desktop-icon")->show());
    const json args{{"minimizeToTray", false},
                    {"closeToTray", true},
                    {"keepDesktopIconWithMain", false},
                    {"minimizeOnResourceDragExit", false}};
    EXPECT_EQ(answer("main", "set_window_behavior", args), layout_null_answer);
    // The fields follow the order of the JSON keys above. Only closeToTray is true, so swapping it
    // with another flag would show up here.
    EXPECT_EQ(behavior_->read(), (app::WindowBehaviorFlags{false, true, false, false}));
    EXPECT_FALSE(state("desktop-icon").visible);

    // A poisoned lock: the message, nothing stored, the icon left alone.
    ASSERT_TRUE(window("desktop-icon")->show());
    // From here on an ordinary lock attempt fails, which is why the flags are read below with
    // lock_ignoring_poison().
    behavior_->flags.poison_for_test();
    const json all_on{{"minimizeToTray", true},
                      {"closeToTray", true},
                      {"keepDesktopIconWithMain", true},
                      {"minimizeOnResourceDragExit", true}};
    EXPECT_EQ(answer("main", "set_window_behavior", all_on), layout_failure("窗口设置状态不可用"));
    // None of the four new values may have been stored, so the earlier set is expected in full.
    EXPECT_EQ(*behavior_->flags.lock_ignoring_poison(), (app::WindowBehaviorFlags{false, true, false, false}));
    EXPECT_TRUE(state("desktop-icon").visible);
}

TEST_F(WindowLayout, AlwaysOnTopIsSetOnTheCallingWindow) {
    EXPECT_EQ(answer("main", "set_always_on_top", json{{"enabled", true}}), layout_null_answer);
    EXPECT_TRUE(state("main").always_on_top);
    EXPECT_EQ(answer("main", "set_always_on_top", json{{"enabled", false}}), layout_null_answer);
    EXPECT_FALSE(state("main").always_on_top);
    shell_->inject_failure("main.set_always_on_top", "refused by the window manager");
    // The shell's text is passed on unchanged as the command's failure.
    EXPECT_EQ(answer("main", "set_always_on_top", json{{"enabled", true}}), layout_failure("refused by the window manager"));
}

// ---------------------------------------------------------------------------------------------
// Poisoned single-screen locks (process-wide and never repaired: each case runs in a child).

TEST_F(WindowLayout, PoisonedSingleScreenLocksAnswerTheirMessages) {
    struct Case {
        const char* what;
        bool poison_point;
        bool mode_on;
        bool enabled;
        const char* message;
    };
    // mode_on selects the path: entering has to start with the mode off, and leaving with it on,
    // to get as far as the lock in question. The point and the rectangle have different messages,
    // so a case also shows which lock stopped the command.
    const Case cases[] = {
        {"button point", true, false, true, "单屏按钮位置锁不可用"},
        {"rectangle, entering", false, false, true, "窗口状态锁不可用"},
        {"rectangle, leaving", false, true, false, "窗口状态锁不可用"},
    };
    for (const auto& c : cases) {
        place(Rect{100, 100, 1200, 720});
        // Expectations that fail in the child process wouldn't reach the parent, so the child
        // folds its checks into an exit code: 0 only if the command failed with the right message
        // and the mode flag kept its value. _exit ends the child at once, without running
        // destructors or exit handlers.
        EXPECT_EXIT(
            {
                app::single_screen_mode_active().store(c.mode_on);
                if (c.poison_point) app::single_screen_button_point().poison_for_test();
                else app::single_screen_window_state().poison_for_test();
                const auto main = shell_->get_window("main");
                const auto answer = app::set_single_screen_window(main, c.enabled, vantorel::SingleScreenButtonCenter{1, 1});
                const bool ok = !answer && answer.error() == c.message &&
                                app::single_screen_mode_active().load() == c.mode_on;
                _exit(ok ? 0 : 1);
            },
            testing::ExitedWithCode(0), "")
            << c.what;
    }
}

}  // namespace
