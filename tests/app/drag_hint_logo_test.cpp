// The drag helpers with the program's own hooks: the window behaviour, the logo follower.
#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "app/desktop_icon_window.hpp"
#include "app/window_behavior.hpp"
#include "dcc/drag_hint.hpp"
#include "platform/headless/headless_shell.hpp"
#include "support/config_sandbox.hpp"

namespace {

using namespace std::chrono_literals;
using vantorel::platform::headless::HeadlessShell;
namespace app = vantorel::app;
namespace dcc = vantorel::dcc;

class DragHintLogo : public ::testing::Test {
protected:
    void SetUp() override {
        app::install_drag_window_hooks();
        shell_ = HeadlessShell::create(1);
    }
    void TearDown() override {
        shell_->shutdown();
        dcc::take_drag_hint_window();
    }
    std::size_t shows() const {
        const auto ops = shell_->window_operations();
        return static_cast<std::size_t>(std::ranges::count(ops, "drag-hint.show"));
    }

    vantorel::test::ConfigSandbox sandbox_;
    std::shared_ptr<HeadlessShell> shell_;
};

TEST_F(DragHintLogo, TheBehaviourFlagsComeFromTheStateAndReadAllOnWhenPoisoned) {
    auto behavior = std::make_shared<app::WindowBehaviorState>();
    ASSERT_TRUE(shell_->states().manage(behavior));
    {
        auto flags = behavior->flags.lock();
        ASSERT_TRUE(flags);
        (*flags)->minimize_to_tray = false;
        (*flags)->minimize_on_resource_drag_exit = false;
    }
    EXPECT_EQ(dcc::read_drag_window_behavior(*shell_), std::pair(false, false));
    behavior->flags.poison_for_test();
    EXPECT_EQ(dcc::read_drag_window_behavior(*shell_), std::pair(true, true));
}

TEST_F(DragHintLogo, AShortClickNeverShowsTheHint) {
    shell_->set_manual_clock(true);
    shell_->set_pointer_timeline({{0ms, {500, 400}, true}, {150ms, {500, 400}, false}});
    auto flag = dcc::show_drag_hint_logo(*shell_);
    ASSERT_TRUE(flag);
    ASSERT_TRUE(shell_->settle_clock(1));
    ASSERT_TRUE(shell_->advance_clock(400ms));
    ASSERT_TRUE(shell_->settle_clock());
    EXPECT_EQ(shows(), 0u);
    EXPECT_TRUE(shell_->runtime().running_threads().empty());
}

TEST_F(DragHintLogo, ANewDragTakesTheHintFromARunningLoadingHint) {
    auto loading = dcc::make_shared_flag();
    dcc::take_drag_hint_window(loading);
    shell_->set_pointer_timeline({{0ms, {500, 400}, false}});
    auto flag = dcc::show_drag_hint_logo(*shell_);
    ASSERT_TRUE(flag);
    EXPECT_FALSE(loading->load());
    const auto state = shell_->window_state("drag-hint");
    ASSERT_FALSE(state.scripts.empty());
    EXPECT_EQ(state.scripts.back(), "document.body.dataset.mode='logo'");
    EXPECT_TRUE(state.ignore_cursor_events);
    EXPECT_FALSE(state.visible);
    auto slot = dcc::drag_hint_follower_slot().lock();
    ASSERT_TRUE(slot);
    EXPECT_FALSE(**slot);
}

TEST_F(DragHintLogo, NoDragHintWindowMeansNoFollower) {
    shell_->remove_window("drag-hint");
    EXPECT_FALSE(dcc::show_drag_hint_logo(*shell_));
}

}  // namespace
