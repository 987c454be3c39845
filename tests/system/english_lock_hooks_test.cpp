#include "system/english_lock_hooks.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "system/input_method_guard_fixture.hpp"

namespace {

namespace system = vantorel::system;
namespace platform = vantorel::platform;
using namespace vantorel::test;
using platform::KeyEventKind;
using system::KeyDecision;

constexpr std::string_view enabled_message = "英文锁定已启用，中文输入法将保持英文模式。";
constexpr std::string_view switched_message = "英文锁定已启用：全系统已切换到 English (United States)。可在设置页或托盘菜单暂停。";
constexpr std::string_view switch_failed_message = "英文锁定已启用，但输入法切换未生效，请手动切换到英文输入法。";

using EnglishLockHooks = InputMethodGuardFixture;

enum class Foreground { None, ThreadZero, Chinese, English };

struct Key {
    KeyEventKind kind;
    std::uint32_t key;
};
constexpr Key shift_down{KeyEventKind::KeyDown, platform::vk_shift};
constexpr Key shift_up{KeyEventKind::KeyUp, platform::vk_shift};
constexpr Key space_down{KeyEventKind::KeyDown, platform::vk_space};
constexpr Key a_down{KeyEventKind::KeyDown, 0x41};

TEST_F(EnglishLockHooks, KeyboardDecisions) {
    struct Case {
        const char* what;
        std::vector<Key> events;  // the decision of the last one is checked
        std::vector<std::uint32_t> held;
        Foreground foreground;
        bool guard;
        bool direct;
        bool alone_before;
        KeyDecision expected;
        bool alone_after;
    };
    const bool on = true;
    const bool direct = true;
    const Case cases[] = {
        {"Ctrl+Shift", {shift_down}, {platform::vk_control}, Foreground::Chinese, on, direct, false, KeyDecision::Swallow, false},
        {"Alt+Shift", {shift_down}, {platform::vk_menu}, Foreground::Chinese, on, direct, false, KeyDecision::Swallow, false},
        {"left Win+Space", {space_down}, {platform::vk_left_windows}, Foreground::Chinese, on, direct, true, KeyDecision::Swallow, false},
        {"right Win+Space", {space_down}, {platform::vk_right_windows}, Foreground::Chinese, on, direct, false, KeyDecision::Swallow, false},
        {"Ctrl+Space", {space_down}, {platform::vk_control}, Foreground::Chinese, on, direct, false, KeyDecision::Swallow, false},
        {"Space alone", {space_down}, {}, Foreground::Chinese, on, direct, true, KeyDecision::Pass, false},
        {"Shift pressed alone", {shift_down}, {}, Foreground::Chinese, on, direct, false, KeyDecision::Pass, true},
        {"lone Shift over Chinese", {shift_down, shift_up}, {}, Foreground::Chinese, on, direct, false, KeyDecision::Swallow, false},
        {"Shift, A, Shift up", {shift_down, a_down, shift_up}, {}, Foreground::Chinese, on, direct, false, KeyDecision::Pass, false},
        {"Shift up, left button", {shift_down, shift_up}, {platform::vk_left_button}, Foreground::Chinese, on, direct, false, KeyDecision::Pass, false},
        {"Shift up, right button", {shift_down, shift_up}, {platform::vk_right_button}, Foreground::Chinese, on, direct, false, KeyDecision::Pass, false},
        {"Shift up, middle button", {shift_down, shift_up}, {platform::vk_middle_button}, Foreground::Chinese, on, direct, false, KeyDecision::Pass, false},
        {"lone Shift over English", {shift_down, shift_up}, {}, Foreground::English, on, direct, false, KeyDecision::Pass, false},
        {"no foreground window", {shift_down, shift_up}, {}, Foreground::None, on, direct, false, KeyDecision::Pass, false},
        {"foreground thread 0", {shift_down, shift_up}, {}, Foreground::ThreadZero, on, direct, false, KeyDecision::Swallow, false},
        {"guard off", {shift_down, shift_up}, {}, Foreground::Chinese, false, direct, true, KeyDecision::Pass, true},
        {"guard off, Ctrl+Space", {space_down}, {platform::vk_control}, Foreground::Chinese, false, direct, true, KeyDecision::Pass, true},
        {"legacy mode", {shift_down, shift_up}, {platform::vk_control}, Foreground::Chinese, on, false, false, KeyDecision::Pass, false},
        {"system key-down", {{KeyEventKind::SystemKeyDown, platform::vk_shift}}, {platform::vk_menu}, Foreground::Chinese, on, direct, false, KeyDecision::Pass, false},
        {"system key-up of a lone Shift", {shift_down, {KeyEventKind::SystemKeyUp, platform::vk_shift}}, {}, Foreground::Chinese, on, direct, false, KeyDecision::Pass, true},
    };
    for (const Case& c : cases) {
        FakeInputMethodPlatform fake;
        fake.keys_held = {c.held.begin(), c.held.end()};
        switch (c.foreground) {
        case Foreground::None: break;
        case Foreground::ThreadZero: fake.foreground_window = platform::ForegroundWindowInput{0x100, 0, 0, pinyin_layout}; break;
        case Foreground::Chinese: fake.set_foreground(0x100, 7, 1, pinyin_layout); break;
        case Foreground::English: fake.set_foreground(0x100, 7, 1, us_layout); break;
        }
        bool alone = c.alone_before;
        KeyDecision decision = KeyDecision::Pass;
        for (const Key& key : c.events) {
            decision = system::english_lock_keyboard_decision(fake, {key.kind, key.key}, c.guard, c.direct, alone);
        }
        EXPECT_EQ(decision, c.expected) << c.what;
        EXPECT_EQ(alone, c.alone_after) << c.what;
    }
}

TEST_F(EnglishLockHooks, MouseButtonsAreAskedLeftRightMiddleUntilOneIsHeld) {
    FakeInputMethodPlatform fake;
    fake.set_foreground(0x100, 7, 1, pinyin_layout);
    fake.keys_held = {platform::vk_right_button, platform::vk_middle_button};
    bool alone = true;
    EXPECT_EQ(system::english_lock_keyboard_decision(fake, {KeyEventKind::KeyUp, platform::vk_shift}, true, true, alone),
              KeyDecision::Pass);
    EXPECT_EQ(fake.keys_asked, (std::vector<std::uint32_t>{platform::vk_left_button, platform::vk_right_button}));
    EXPECT_FALSE(alone);
}

TEST_F(EnglishLockHooks, TheKeyboardProcedureFollowsTheSwitchAndTheStoredMode) {
    install_us_and_pinyin();
    platform_->keys_held = {platform::vk_control};
    const platform::KeyboardHookEvent ctrl_space{KeyEventKind::KeyDown, platform::vk_space};
    EXPECT_FALSE(system::english_lock_keyboard_proc(ctrl_space));
    ASSERT_TRUE(system::enable_input_method_guard(*shell_).enabled);
    EXPECT_TRUE(system::english_lock_keyboard_proc(ctrl_space));
    // The mode is read at every event.
    set_mode("legacy");
    EXPECT_FALSE(system::english_lock_keyboard_proc(ctrl_space));
    set_mode("direct");
    EXPECT_TRUE(system::english_lock_keyboard_proc(ctrl_space));
    (void)system::pause_input_method_guard(*shell_, system::GuardPauseOrigin::Interactive);
    EXPECT_FALSE(system::english_lock_keyboard_proc(ctrl_space));
}

TEST_F(EnglishLockHooks, ANewForegroundWindowGetsTheTargetLayout) {
    install_us_and_pinyin();
    ASSERT_TRUE(system::enable_input_method_guard(*shell_).enabled);
    struct Case {
        const char* what;
        const char* stored_target;  // nullptr: the one enable stored
        bool guard;
        const char* mode;
        bool activated;
    };
    const Case cases[] = {
        {"Chinese window", nullptr, true, "direct", true},
        {"stored target removed", "0000000008090809", true, "direct", false},
        {"guard off", nullptr, false, "direct", false},
        {"legacy mode", nullptr, true, "legacy", false},
    };
    for (const Case& c : cases) {
        write_settings(nlohmann::json{{"targetInputMethodId", c.stored_target ? c.stored_target : us_id.data()},
                                      {"englishLockMode", c.mode},
                                      {"windowsInputPreferencesApplied", true}}
                           .dump());
        system::english_lock_enabled().store(c.guard);
        platform_->activated.clear();
        platform_->windows[0x200].thread_id = 8;
        platform_->thread_layouts[8] = pinyin_layout;

        system::english_lock_foreground_proc(0x200);
        EXPECT_EQ(platform_->activated, c.activated ? std::vector<std::uint64_t>{us_layout} : std::vector<std::uint64_t>{})
            << c.what;
        EXPECT_EQ(platform_->thread_layouts[8], c.activated ? us_layout : pinyin_layout) << c.what;
    }
}

TEST_F(EnglishLockHooks, EnablingSwitchesTheForegroundWindowAndPublishesTheOutcome) {
    install_us_and_pinyin();
    const auto on = system::enable_input_method_guard(*shell_);
    EXPECT_EQ(platform_->activated, std::vector<std::uint64_t>{us_layout});
    ASSERT_EQ(statuses().size(), 2u);
    EXPECT_EQ(statuses()[0]["message"], enabled_message);
    EXPECT_EQ(statuses()[1]["message"], switched_message);
    EXPECT_EQ(statuses()[1]["enabled"], true);
    EXPECT_EQ(on.message.substr(0, switched_message.size()), switched_message);

    // The foreground window went away after the target was resolved.
    platform_->foreground_window.reset();
    system::switch_foreground_to_target_layout(*shell_);
    ASSERT_EQ(statuses().size(), 3u);
    EXPECT_EQ(statuses()[2]["message"], switch_failed_message);
    EXPECT_EQ(system::current_input_method_guard_status().message, switch_failed_message);

    // A stored target that was removed: nothing happens at all.
    write_settings(nlohmann::json{{"targetInputMethodId", uk_id}}.dump());
    system::switch_foreground_to_target_layout(*shell_);
    EXPECT_EQ(statuses().size(), 3u);
}

TEST_F(EnglishLockHooks, EachHookThreadStartsOnceAndIsJoinedWhenTheProgramEnds) {
    // The hooks run until they are asked to stop, as the display's loops do: the program's exit
    // stops and joins them, so none outlives the program's statics.
    platform_->hooks_wait_for_stop = true;
    platform::Runtime runtime(1);
    system::EnglishLockHookThreads threads;
    system::start_english_lock_hooks(threads, runtime);
    system::start_english_lock_hooks(threads, runtime);
    EXPECT_EQ(platform_->wait_for_hook_installs(std::chrono::seconds(10)), std::make_pair(1, 1));
    EXPECT_TRUE(threads.keyboard_started.load());
    EXPECT_TRUE(threads.foreground_started.load());
    auto names = runtime.running_threads();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"English lock foreground hook", "English lock keyboard hook"}));
    runtime.stop_threads();
    EXPECT_TRUE(runtime.running_threads().empty());

    // A runtime that has ended starts no thread, and a later enable may try again.
    system::EnglishLockHookThreads later;
    system::start_english_lock_hooks(later, runtime);
    EXPECT_FALSE(later.keyboard_started.load());
    EXPECT_FALSE(later.foreground_started.load());
}

}  // namespace
