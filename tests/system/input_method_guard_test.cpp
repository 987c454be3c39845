#include "system/input_method_guard.hpp"

#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/registry_store.hpp"
#include "records/json_codec.hpp"
#include "support/held_elsewhere.hpp"
#include "system/input_method_guard_fixture.hpp"

namespace {

namespace system = vantorel::system;
using namespace vantorel::test;

constexpr std::string_view guard_enabled_message = "英文锁定已启用，中文输入法将保持英文模式。";
constexpr std::string_view guard_switched_message = "英文锁定已启用：全系统已切换到 English (United States)。可在设置页或托盘菜单暂停。";

std::vector<std::string>& shown_actions() {
    static std::vector<std::string> actions;
    return actions;
}

class InputMethodGuard : public InputMethodGuardFixture {
protected:
    void SetUp() override {
        InputMethodGuardFixture::SetUp();
        shown_actions().clear();
        system::install_input_method_guard_shell(
            {nullptr, [](vantorel::platform::AppHandle&, std::string_view action) { shown_actions().emplace_back(action); }});
    }
};

// The per-window preference is this program's own setting: switching it on changes nothing on the
// system, so the first enable claims no system change.
TEST_F(InputMethodGuard, FirstEnableOpensASessionAndMarksThePreferenceWithoutANote) {
    install_us_and_pinyin();
    const auto on = system::enable_input_method_guard(*shell_);
    EXPECT_TRUE(on.enabled);
    EXPECT_TRUE(system::english_lock_enabled().load());
    // Direct mode: the foreground window was switched, and that outcome is the message.
    EXPECT_EQ(on.message, guard_switched_message);
    EXPECT_EQ(on.lock_session_id, 1u);
    EXPECT_EQ(on.active_app, "test_system");
    EXPECT_EQ(on.current_mode, "other");
    ASSERT_TRUE(on.target_input_method && on.previous_input_method);
    EXPECT_EQ(on.target_input_method->id, us_id);
    EXPECT_EQ(on.previous_input_method->id, pinyin_id);
    EXPECT_EQ(on.chinese_input_method, std::nullopt);
    // Both emitted statuses, and the stored one is the last.
    ASSERT_EQ(statuses().size(), 2u);
    EXPECT_EQ(statuses()[0]["message"], guard_enabled_message);
    EXPECT_EQ(statuses()[1]["message"], guard_switched_message);
    EXPECT_EQ(system::current_input_method_guard_status().message, on.message);
    const auto settings = system::load_english_lock_settings();
    EXPECT_TRUE(settings.windows_input_preferences_applied);
    EXPECT_EQ(settings.target_input_method_id, us_id);

    // While on: the current status, nothing emitted, no new session.
    const auto again = system::enable_input_method_guard(*shell_);
    EXPECT_EQ(again.lock_session_id, 1u);
    EXPECT_EQ(statuses().size(), 2u);

    (void)system::pause_input_method_guard(*shell_, system::GuardPauseOrigin::Interactive);
    const auto second = system::enable_input_method_guard(*shell_);
    EXPECT_EQ(second.message, guard_switched_message);
    EXPECT_EQ(second.lock_session_id, 2u);
    EXPECT_TRUE(shown_actions().empty());
}

TEST_F(InputMethodGuard, StatusKeysAreWrittenInRecordOrder) {
    install_us_and_pinyin();
    const auto on = system::enable_input_method_guard(*shell_);
    std::vector<std::string> keys;
    const auto written = nlohmann::ordered_json::parse(vantorel::json::to_compact(on));
    for (const auto& item : written.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "supported", "activeApp", "textInputActive", "currentMode", "message",
                                              "checkedAt", "targetInputMethod", "chineseInputMethod",
                                              "previousInputMethod", "lockSessionId", "restored"}));
}

TEST_F(InputMethodGuard, AFailedPreferenceSwitchIsNotedAndRetriedNextTime) {
    install_us_and_pinyin();
    ASSERT_TRUE(vantorel::platform::write_user_registry_binary(system::desktop_preferences_key,
                                                               system::user_preferences_mask_value, {1, 2, 3}));
    const auto on = system::enable_input_method_guard(*shell_);
    EXPECT_TRUE(on.enabled);
    EXPECT_EQ(on.message, std::string(guard_switched_message) + "\n自动开启系统的输入法选项失败：当前系统的输入法设置格式无法识别。");
    EXPECT_FALSE(system::load_english_lock_settings().windows_input_preferences_applied);
}

TEST_F(InputMethodGuard, EnableFailuresLeaveTheGuardOff) {
    struct Case {
        const char* what;
        std::vector<std::uint64_t> layouts;
        bool foreground;
        const char* stored_target;  // nullptr: none
        const char* message;
        bool opens_settings;
    };
    const Case cases[] = {
        {"no foreground", {us_layout, pinyin_layout}, false, nullptr, "无法读取当前正在使用的输入法，英文锁定未启用。", false},
        {"no English layout", {pinyin_layout}, true, nullptr, "未找到英文输入法，请先在 Windows 中添加目标英文输入法。", true},
        {"stored layout removed", {us_layout, pinyin_layout}, true, "0000000008090809",
         "目标英文输入法已不可用，请在英文锁定设置中重新选择。", true},
    };
    for (const Case& c : cases) {
        shown_actions().clear();
        const auto before = statuses().size();
        platform_->layouts = c.layouts;
        if (c.foreground) platform_->set_foreground(0x100, 7, 1, pinyin_layout);
        else platform_->foreground_window.reset();
        write_settings(c.stored_target ? nlohmann::json{{"targetInputMethodId", c.stored_target}}.dump() : "{}");

        const auto status = system::enable_input_method_guard(*shell_);
        EXPECT_FALSE(status.enabled) << c.what;
        EXPECT_FALSE(system::english_lock_enabled().load()) << c.what;
        EXPECT_EQ(status.message, c.message) << c.what;
        ASSERT_EQ(statuses().size(), before + 1) << c.what;
        EXPECT_EQ(statuses().back()["message"], c.message);
        EXPECT_EQ(shown_actions(), c.opens_settings ? std::vector<std::string>{"input-method-settings"}
                                                    : std::vector<std::string>{})
            << c.what;
    }
    EXPECT_EQ(system::current_input_method_guard_status().lock_session_id, 0u);
}

TEST_F(InputMethodGuard, TheSessionCounterSaturates) {
    install_us_and_pinyin();
    if (auto lock = system::input_method_guard_runtime().lock())
        (*lock)->lock_session_id = std::numeric_limits<std::uint64_t>::max() - 1;
    for (int i = 0; i < 2; ++i) {
        const auto on = system::enable_input_method_guard(*shell_);
        EXPECT_EQ(on.lock_session_id, std::numeric_limits<std::uint64_t>::max());
        (void)system::pause_input_method_guard(*shell_, system::GuardPauseOrigin::Interactive);
    }
}

TEST_F(InputMethodGuard, TheCurrentStatusNeverWaitsForTheLock) {
    install_us_and_pinyin();
    (void)system::enable_input_method_guard(*shell_);
    const HeldElsewhere held(system::input_method_guard_runtime());
    const auto status = system::current_input_method_guard_status();
    EXPECT_EQ(status.message, "英文锁定已暂停。");
    EXPECT_EQ(status.current_mode, "idle");
    EXPECT_TRUE(status.enabled);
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

TEST_F(InputMethodGuard, DirectPauseActivatesTheChineseLayoutAndReturnsTheDefaultStatus) {
    constexpr std::uint64_t wubi_layout = 0xE00E0804;
    platform_->descriptions[wubi_layout] = "微软五笔";
    struct Case {
        const char* what;
        const char* stored_chinese;  // nullptr: none
        bool activation_succeeds;
        bool foreground;
        std::uint64_t activated;  // 0: none
        const char* message;
    };
    const Case cases[] = {
        // "Japanese" sorts before the Chinese names.
        {"first non-English", nullptr, true, true, japanese_layout, "英文锁定已关闭，已恢复中文输入法。"},
        {"stored Chinese layout", "0000000008040804", true, true, pinyin_layout, "英文锁定已关闭，已恢复中文输入法。"},
        {"stored id with letters", "00000000E00E0804", true, true, wubi_layout, "英文锁定已关闭，已恢复中文输入法。"},
        {"stored id in other case", "00000000e00e0804", true, true, japanese_layout, "英文锁定已关闭，已恢复中文输入法。"},
        {"activation fails", nullptr, false, true, 0, "英文锁定已关闭，但恢复中文输入法未生效。"},
        {"no foreground", nullptr, true, false, 0, "英文锁定已关闭，但恢复中文输入法未生效。"},
    };
    for (const Case& c : cases) {
        platform_->layouts = {us_layout, pinyin_layout, wubi_layout, japanese_layout};
        platform_->set_foreground(0x100, 7, 1, pinyin_layout);
        platform_->activation_succeeds = true;
        write_settings(c.stored_chinese ? nlohmann::json{{"chineseInputMethodId", c.stored_chinese}}.dump() : "{}");
        ASSERT_TRUE(system::enable_input_method_guard(*shell_).enabled) << c.what;
        // Enabling switched the foreground window to English.
        platform_->activated.clear();
        platform_->activation_succeeds = c.activation_succeeds;
        if (!c.foreground) platform_->foreground_window.reset();
        const auto before = statuses().size();

        const auto paused = system::pause_input_method_guard(*shell_, system::GuardPauseOrigin::Interactive);
        EXPECT_FALSE(system::english_lock_enabled().load());
        EXPECT_EQ(paused.message, "英文锁定已暂停。") << c.what;
        EXPECT_EQ(paused.current_mode, "idle");
        EXPECT_FALSE(paused.enabled);
        EXPECT_EQ(platform_->activated, c.activated ? std::vector<std::uint64_t>{c.activated} : std::vector<std::uint64_t>{})
            << c.what;
        ASSERT_EQ(statuses().size(), before + 1) << c.what;
        EXPECT_EQ(statuses().back()["message"], c.message) << c.what;
        EXPECT_EQ(statuses().back()["restored"], true);
        EXPECT_EQ(statuses().back()["enabled"], false);
    }

    // Without any non-English layout there is nothing to activate and nothing emitted.
    platform_->layouts = {us_layout};
    platform_->activation_succeeds = true;
    platform_->set_foreground(0x100, 7, 1, us_layout);
    write_settings("{}");
    ASSERT_TRUE(system::enable_input_method_guard(*shell_).enabled);
    platform_->activated.clear();
    const auto before = statuses().size();
    EXPECT_EQ(system::pause_input_method_guard(*shell_, system::GuardPauseOrigin::Interactive).message, "英文锁定已暂停。");
    EXPECT_EQ(statuses().size(), before);
    EXPECT_TRUE(platform_->activated.empty());
}

TEST_F(InputMethodGuard, LegacyPausePutsRecordedThreadsBack) {
    constexpr std::string_view restored_interactive = "英文锁定已暂停\n已恢复启用前的中英文模式\n每次启用都重新记录";
    constexpr std::string_view restored_ending = "英文锁定已暂停\n已恢复启用前的中英文模式。";
    constexpr std::string_view not_restored = "英文锁定已暂停\n无法恢复启用前的中英文模式，\n请手动切换输入法。";
    install_us_and_pinyin();
    platform_->layouts.push_back(japanese_layout);
    set_mode("legacy");
    // Thread 1 still on the recorded layout, with an input context; thread 2 now on another
    // non-English layout; thread 3 now on English, its window refusing posts, two windows found;
    // thread 4's window is gone.
    platform_->windows[0x10] = {1, vantorel::platform::InputContextModes{0, 0}, true};
    platform_->windows[0x20] = {2, std::nullopt, true};
    platform_->windows[0x30] = {3, std::nullopt, false};
    platform_->thread_layouts = {{1, pinyin_layout}, {2, japanese_layout}, {3, us_layout}, {4, us_layout}};
    platform_->thread_window_counts[3] = 2;
    const std::map<std::uint32_t, system::WindowInputRecord> all = {
        {1, {0x10, pinyin_layout, 0x0409, 2}},
        {2, {0x20, pinyin_layout, 1, 0}},
        {3, {0x30, pinyin_layout, 1, 0}},
        {4, {0x40, pinyin_layout, 1, 0}},
    };
    struct Case {
        const char* what;
        std::vector<std::uint32_t> threads;
        system::GuardPauseOrigin origin;
        std::string_view message;
    };
    const Case cases[] = {
        {"two threads, one restored", {1, 2}, system::GuardPauseOrigin::Interactive, restored_interactive},
        {"posted to the thread's windows", {3}, system::GuardPauseOrigin::Automatic, restored_ending},
        {"nothing handled", {2, 4}, system::GuardPauseOrigin::Interactive, not_restored},
        {"nothing recorded", {}, system::GuardPauseOrigin::Automatic, restored_ending},
    };
    for (const Case& c : cases) {
        platform_->posts.clear();
        platform_->modes_set.clear();
        const auto on = system::enable_input_method_guard(*shell_);
        ASSERT_TRUE(on.enabled) << c.what;
        if (auto lock = system::input_method_guard_runtime().lock()) {
            for (const auto thread : c.threads) (*lock)->windows[thread] = all.at(thread);
        }
        const auto paused = system::pause_input_method_guard(*shell_, c.origin);
        EXPECT_EQ(paused.message, c.message) << c.what;
        EXPECT_TRUE(paused.restored);
        EXPECT_FALSE(paused.enabled);
        EXPECT_EQ(paused.lock_session_id, on.lock_session_id);
        EXPECT_EQ(statuses().back()["message"], c.message);
        if (auto lock = system::input_method_guard_runtime().lock()) {
            EXPECT_TRUE((*lock)->windows.empty());
        }
        if (c.threads == std::vector<std::uint32_t>{1, 2}) {
            ASSERT_EQ(platform_->modes_set.size(), 1u);
            EXPECT_EQ(platform_->modes_set[0].first, 0x10u);
            EXPECT_EQ(platform_->modes_set[0].second.conversion, 0x0409u);
            EXPECT_EQ(platform_->modes_set[0].second.sentence, 2u);
            EXPECT_TRUE(platform_->posts.empty());
        }
        if (c.threads == std::vector<std::uint32_t>{3}) {
            using Post = FakeInputMethodPlatform::Post;
            EXPECT_EQ(platform_->posts, (std::vector<Post>{{0, 3, pinyin_layout}}));
        }
    }
}

TEST_F(InputMethodGuard, APoisonedStateLockKeepsTheGuardOffAndEmitsNothing) {
    install_us_and_pinyin();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            system::input_method_guard_runtime().poison_for_test();
            const auto status = system::enable_input_method_guard(*shell_);
            const bool ok = status.message == "英文锁定状态暂不可用。" && !status.enabled &&
                            !system::english_lock_enabled().load() && statuses().empty();
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
