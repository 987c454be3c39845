#include "system/input_method_guard.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/headless/headless_shell.hpp"
#include "records/json_codec.hpp"
#include "system/input_method_guard_runtime.hpp"

namespace {

namespace system = vantorel::system;
using vantorel::platform::headless::HeadlessShell;

class InputMethodGuard : public ::testing::Test {
protected:
    void SetUp() override {
        // The guard is process-wide: off, with no status of an earlier test, before each one.
        const auto reset = HeadlessShell::create(1);
        (void)system::pause_input_method_guard(*reset, system::GuardPauseOrigin::Interactive);
        reset->shutdown();
        if (auto lock = system::input_method_guard_runtime().lock()) (*lock)->last_status.reset();
        shell_ = HeadlessShell::create(1);
    }
    void TearDown() override {
        system::english_lock_enabled().store(false);
        shell_->shutdown();
    }

    std::vector<nlohmann::json> statuses() const {
        std::vector<nlohmann::json> out;
        for (const auto& e : shell_->events()) {
            if (e.name == "input-method-guard-status") out.push_back(nlohmann::json::parse(e.payload));
        }
        return out;
    }

    std::shared_ptr<HeadlessShell> shell_;
};

TEST_F(InputMethodGuard, EnablingOpensASessionAndPublishesItOnce) {
    const auto before = system::current_input_method_guard_status().lock_session_id;
    const auto on = system::enable_input_method_guard(*shell_);
    EXPECT_TRUE(on.enabled);
    EXPECT_TRUE(system::english_lock_enabled().load());
    EXPECT_EQ(on.message, "英文锁定已启用，中文输入法将保持英文模式。");
    EXPECT_EQ(on.lock_session_id, before + 1);
    EXPECT_FALSE(on.restored);
    ASSERT_EQ(statuses().size(), 1u);
    EXPECT_EQ(statuses()[0], nlohmann::json::parse(vantorel::json::to_compact(on)));

    // While on: the current status, nothing emitted, no new session.
    const auto again = system::enable_input_method_guard(*shell_);
    EXPECT_EQ(again.lock_session_id, on.lock_session_id);
    EXPECT_EQ(statuses().size(), 1u);
}

TEST_F(InputMethodGuard, PauseWordingFollowsWhetherTheProgramIsEnding) {
    struct Case {
        system::GuardPauseOrigin origin;
        const char* message;
    };
    for (const Case& c : {Case{system::GuardPauseOrigin::Interactive, "英文锁定已暂停\n已恢复启用前的中英文模式\n每次启用都重新记录"},
                         Case{system::GuardPauseOrigin::Automatic, "英文锁定已暂停\n已恢复启用前的中英文模式。"}}) {
        const auto on = system::enable_input_method_guard(*shell_);
        const auto paused = system::pause_input_method_guard(*shell_, c.origin);
        EXPECT_FALSE(system::english_lock_enabled().load());
        EXPECT_FALSE(paused.enabled);
        EXPECT_TRUE(paused.restored);
        EXPECT_EQ(paused.message, c.message);
        EXPECT_EQ(paused.lock_session_id, on.lock_session_id);
        EXPECT_EQ(statuses().back()["message"], c.message);
        EXPECT_EQ(system::current_input_method_guard_status().message, c.message);
    }
}

TEST_F(InputMethodGuard, PausingWhileOffPublishesThePausedStatus) {
    for (const auto origin : {system::GuardPauseOrigin::Interactive, system::GuardPauseOrigin::Automatic}) {
        const auto paused = system::pause_input_method_guard(*shell_, origin);
        EXPECT_FALSE(paused.enabled);
        EXPECT_EQ(paused.message, "英文锁定已暂停。");
    }
    ASSERT_EQ(statuses().size(), 2u);
    EXPECT_EQ(statuses()[1]["message"], "英文锁定已暂停。");
}

}  // namespace
