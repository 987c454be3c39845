// The material-slot drag tracker stepped poll by poll with scripted input, and the drop-target
// command driving the real tracker thread on the headless shell's manual clock with the fake
// 3ds Max as the foreground program.
#include "dcc/material_slot_drag.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dcc/register_commands.hpp"
#include "support/command_runner.hpp"
#include "support/fake_3dsmax.hpp"
#include "support/scratch_dir.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using platform::PhysicalPosition;
using platform::Rect;

constexpr Rect window_rect{100, 200, 50, 40};  // x 100..149, y 200..239

// One poll of a script; the clock moves 12 ms per poll.
struct Poll {
    bool down = false;
    std::optional<PhysicalPosition> cursor;
    std::string foreground = "3dsmax.exe";
    bool active = true;
    bool visible = true;
};

struct Seen {
    std::size_t poll;
    std::string phase;
    int x;
    int y;
    friend bool operator==(const Seen&, const Seen&) = default;
};

void PrintTo(const Seen& seen, std::ostream* out) {
    *out << "{poll " << seen.poll << " " << seen.phase << " " << seen.x << "," << seen.y << "}";
}

std::vector<Seen> run_script(const std::vector<Poll>& polls) {
    auto state = dcc::material_slot_tracker_start(0ms);
    std::vector<Seen> seen;
    for (std::size_t i = 0; i < polls.size(); ++i) {
        const auto& poll = polls[i];
        dcc::MaterialSlotPollInput input;
        input.active = poll.active;
        input.left_button = poll.down;
        input.cursor = poll.cursor;
        input.window = window_rect;
        input.window_visible = poll.visible;
        input.now = std::chrono::milliseconds(12 * static_cast<int>(i));
        // The name is read only on a press edge, as the thread does.
        if (dcc::material_slot_press_edge(state, input)) input.foreground_image = poll.foreground;
        if (const auto phase = dcc::step_material_slot_tracker(state, input)) {
            const auto event = dcc::material_slot_drag_event(*phase, window_rect, input.cursor.value_or(PhysicalPosition{}));
            seen.push_back({i, event.phase, event.position.x, event.position.y});
        }
    }
    return seen;
}

const PhysicalPosition outside{20, 20};
PhysicalPosition at(int x, int y) { return {x, y}; }

TEST(MaterialSlotTracker, FollowsOnlyPressesThatBeginIn3dsMax) {
    // Another program in front: the cursor crosses the window and is released there, unseen.
    EXPECT_EQ(run_script({{false, outside, "explorer.exe"},
                          {true, outside, "explorer.exe"},
                          {true, at(110, 210)},
                          {true, at(130, 230)},
                          {false, at(130, 230)}}),
              std::vector<Seen>{});
    // The name is compared in lower case as the process query gives it.
    EXPECT_EQ(run_script({{false, outside}, {true, outside, "3DSMAX.EXE"}, {true, at(110, 210)}}), std::vector<Seen>{});
    // A press without a readable cursor is not armed.
    EXPECT_EQ(run_script({{false, outside}, {true, std::nullopt}, {true, at(110, 210)}, {false, at(130, 230)}}),
              std::vector<Seen>{});
    // A press made while the flag is off is not taken up when the flag comes on during it.
    EXPECT_EQ(run_script({{false, outside}, {true, outside, "3dsmax.exe", false}, {true, at(110, 210)}}),
              std::vector<Seen>{});
}

TEST(MaterialSlotTracker, HoversAtOnceThenNoCloserThan48Milliseconds) {
    std::vector<Poll> polls{{false, outside}, {true, outside}};
    for (int i = 0; i < 10; ++i) polls.push_back({true, at(110 + i, 210)});
    // Polls 2..11 are inside at 24, 36, ... 132 ms: hovers at 24, 72 and 120 ms, each with its own cursor.
    EXPECT_EQ(run_script(polls), (std::vector<Seen>{{2, "hover", 10, 10}, {6, "hover", 14, 10}, {10, "hover", 18, 10}}));
}

TEST(MaterialSlotTracker, ReleaseDropsOnlyFarEnoughFromThePressAndInside) {
    // 5 pixels from the press: no drop; a leave because it hovered.
    EXPECT_EQ(run_script({{false, outside}, {true, at(105, 205)}, {true, at(110, 203)}, {false, at(110, 203)}}),
              (std::vector<Seen>{{1, "hover", 5, 5}, {3, "leave", 10, 3}}));
    // 8 pixels (vertically): a drop with this poll's window-relative position.
    EXPECT_EQ(run_script({{false, outside}, {true, at(105, 205)}, {true, at(109, 212)}, {false, at(110, 213)}}),
              (std::vector<Seen>{{1, "hover", 5, 5}, {3, "drop", 10, 13}}));
    // Released straight over the window without a hover in between: a drop all the same.
    EXPECT_EQ(run_script({{false, outside}, {true, outside}, {false, at(140, 230)}}),
              (std::vector<Seen>{{2, "drop", 40, 30}}));
    // Released outside after hovering: a leave on the way out, nothing at the release.
    EXPECT_EQ(run_script({{false, outside}, {true, outside}, {true, at(120, 220)}, {true, outside}, {false, outside}}),
              (std::vector<Seen>{{2, "hover", 20, 20}, {3, "leave", -80, -180}}));
    // After a release the next press must begin in 3ds Max again.
    EXPECT_EQ(run_script({{false, outside}, {true, outside}, {false, at(140, 230)}, {true, outside, "nautilus"},
                          {true, at(120, 220)}}),
              (std::vector<Seen>{{2, "drop", 40, 30}}));
}

TEST(MaterialSlotTracker, InsideIsTheVisibleRectangleWithoutItsRightAndBottomEdges) {
    struct Case {
        std::string label;
        PhysicalPosition cursor;
        bool visible;
        bool inside;
    };
    const std::vector<Case> cases{
        {"top-left corner", at(100, 200), true, true},  {"bottom-right pixel", at(149, 239), true, true},
        {"right edge", at(150, 220), true, false},      {"bottom edge", at(120, 240), true, false},
        {"left of it", at(99, 220), true, false},       {"hidden window", at(120, 220), false, false},
    };
    for (const auto& c : cases) {
        const auto seen = run_script({{false, outside}, {true, outside}, {true, c.cursor, "3dsmax.exe", true, c.visible}});
        EXPECT_EQ(seen.size(), c.inside ? 1u : 0u) << c.label;
    }
}

TEST(MaterialSlotTracker, SwitchingTheFlagOffEndsTheDrag) {
    EXPECT_EQ(run_script({{false, outside},
                          {true, outside},
                          {true, at(120, 220)},
                          {true, at(121, 221), "", false},
                          {true, at(122, 222)},
                          {false, at(140, 235)}}),
              (std::vector<Seen>{{2, "hover", 20, 20}, {3, "leave", 21, 21}}));
}

TEST(MaterialSlotTracker, TheFirstHoverIsNotHeldBackByTheStartTime) {
    // The last hover starts a second before the tracker, so a hover in its first polls goes out.
    auto state = dcc::material_slot_tracker_start(1000ms);
    EXPECT_EQ(state.last_hover, 0ms);
    dcc::MaterialSlotPollInput input;
    input.active = true;
    input.left_button = true;
    input.cursor = at(120, 220);
    input.window = window_rect;
    input.window_visible = true;
    input.foreground_image = "3dsmax.exe";
    input.now = 1000ms;
    EXPECT_EQ(dcc::step_material_slot_tracker(state, input), "hover");
}

// ---------------------------------------------------------------------------------------------
// The command and the tracker thread. The watcher is process-wide: one test only.

std::vector<nlohmann::json> drag_events(const platform::headless::HeadlessShell& shell) {
    std::vector<nlohmann::json> out;
    for (const auto& event : shell.events())
        if (event.name == dcc::max_material_slot_drag_event) out.push_back(nlohmann::json::parse(event.payload));
    return out;
}

TEST(Fake3dsMaxSlotDrop, TheCommandStartsOneTrackerForTheFirstWindowAndSwitchesTheFlag) {
    test::ScratchDir dir;
    test::FakeMaxRun fake(test::install_fake_3dsmax(dir / "max 2024"), "alive=60000");
    const auto max_pid = static_cast<std::uint32_t>(fake.pid());
    test::CommandRunner runner(dcc::register_commands);
    const auto& shell = runner.shell();
    shell->set_manual_clock(true);
    ASSERT_TRUE(shell->get_window("main")->set_position({100, 200}));
    ASSERT_TRUE(shell->get_window("main")->set_size(platform::WindowSize::physical(50, 40)));
    ASSERT_TRUE(shell->get_window("main")->show());

    // A window without a native handle: the message, the flag stored, no tracker.
    shell->set_native_handle_available("main", false);
    const auto refused = runner.call("set_max_material_slot_drop_target", {{"active", true}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, "无法读取管理器窗口：window main has no native handle");
    EXPECT_TRUE(dcc::max_material_slot_drop_target().load());
    EXPECT_EQ(shell->sleeping_threads(), 0u);
    shell->set_native_handle_available("main", true);

    // Two drags begun in 3ds Max, each over the window and released there far from the press.
    shell->set_pointer_timeline({{0ms, outside, false, max_pid},
                                 {24ms, at(105, 205), true, max_pid},
                                 {48ms, at(110, 210), true, max_pid},
                                 {96ms, at(112, 212), true, max_pid},
                                 {144ms, at(113, 215), false, max_pid},
                                 {200ms, outside, false, max_pid},
                                 {224ms, outside, true, max_pid},
                                 {248ms, at(110, 210), true, max_pid},
                                 {296ms, at(110, 230), false, max_pid}});
    // Off before any on: the tracker starts all the same, once, and follows nothing.
    EXPECT_EQ(runner.call("set_max_material_slot_drop_target", {{"active", false}}), platform::Answer::success("null"));
    ASSERT_TRUE(shell->settle_clock(1));
    EXPECT_EQ(shell->sleeping_threads(), 1u);
    ASSERT_TRUE(shell->advance_clock(180ms));
    EXPECT_EQ(drag_events(*shell), std::vector<nlohmann::json>{});

    // On, from another window: the flag only; the main window stays the tracked one.
    ASSERT_TRUE(shell->advance_clock(20ms));  // 200 ms
    const auto other = shell->invoke("desktop-icon", "set_max_material_slot_drop_target", nlohmann::json{{"active", true}});
    EXPECT_EQ(other.wait().answer, platform::Answer::success("null"));
    ASSERT_TRUE(shell->settle_clock(1));
    EXPECT_EQ(shell->sleeping_threads(), 1u);
    ASSERT_TRUE(shell->advance_clock(120ms));
    EXPECT_EQ(drag_events(*shell), (std::vector<nlohmann::json>{
                                       nlohmann::json::parse(R"({"phase":"hover","position":{"x":10,"y":10}})"),
                                       nlohmann::json::parse(R"({"phase":"drop","position":{"x":10,"y":30}})")}));
    shell->shutdown();
}

}  // namespace
}  // namespace vantorel
