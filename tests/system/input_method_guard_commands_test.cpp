#include "system/input_method_guard_commands.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/command_runner.hpp"
#include "system/input_method_guard_fixture.hpp"
#include "system/register_commands.hpp"

namespace {

namespace system = vantorel::system;
using namespace vantorel::test;
using nlohmann::json;

int& tray_refreshes() {
    static int count = 0;
    return count;
}

class InputMethodGuardCommands : public InputMethodGuardFixture {
protected:
    void SetUp() override {
        InputMethodGuardFixture::SetUp();
        tray_refreshes() = 0;
        system::install_input_method_guard_shell({[](vantorel::platform::AppHandle&) { ++tray_refreshes(); }, nullptr});
    }
    void TearDown() override {
        runner_.shell()->shutdown();
        InputMethodGuardFixture::TearDown();
    }

    std::size_t runner_statuses() const {
        std::size_t count = 0;
        for (const auto& e : runner_.shell()->events()) count += e.name == system::input_method_guard_status_event;
        return count;
    }
    json call(const std::string& command, json args = json::object()) const {
        const auto answer = runner_.call(command, std::move(args));
        EXPECT_TRUE(answer.ok) << command << ": " << answer.text;
        return answer.ok ? json::parse(answer.text) : json();
    }
    std::string failure(const std::string& command, json args) const {
        const auto answer = runner_.call(command, std::move(args));
        EXPECT_FALSE(answer.ok) << command;
        return answer.text;
    }

    CommandRunner runner_{system::register_commands};
};

TEST_F(InputMethodGuardCommands, ToggleEnablesThenPausesAndEmitsOnceMore) {
    install_us_and_pinyin();
    const json on = call("toggle_input_method_guard");
    EXPECT_EQ(on["enabled"], true);
    // enable emits its status and the foreground switch; the command emits the returned one again.
    EXPECT_EQ(runner_statuses(), 3u);
    EXPECT_EQ(tray_refreshes(), 1);

    const json off = call("toggle_input_method_guard");
    EXPECT_EQ(off["enabled"], false);
    EXPECT_FALSE(system::english_lock_enabled().load());
    // The direct pause emits the restoration; the command emits the returned default status.
    EXPECT_EQ(runner_statuses(), 5u);
    EXPECT_EQ(tray_refreshes(), 2);
    const auto last = runner_.shell()->events().back();
    EXPECT_EQ(json::parse(last.payload)["message"], "英文锁定已暂停。");
}

TEST_F(InputMethodGuardCommands, SetEnabledFollowsTheArgumentWhateverTheState) {
    install_us_and_pinyin();
    EXPECT_EQ(call("set_input_method_guard_enabled", {{"enabled", false}})["message"], "英文锁定已暂停。");
    EXPECT_EQ(runner_statuses(), 2u);
    EXPECT_EQ(call("set_input_method_guard_enabled", {{"enabled", true}})["enabled"], true);
    const auto session = system::current_input_method_guard_status().lock_session_id;
    EXPECT_EQ(call("set_input_method_guard_enabled", {{"enabled", true}})["lockSessionId"], session);
    EXPECT_EQ(tray_refreshes(), 3);
    EXPECT_FALSE(runner_.call("set_input_method_guard_enabled", {{"enabled", "yes"}}).ok);
}

TEST_F(InputMethodGuardCommands, TargetCommandsCheckTheLayoutAndStoreItsCanonicalId) {
    install_us_and_pinyin();
    platform_->layouts.push_back(0xE00E0804);
    platform_->layouts.push_back(0xE0010409);
    const json target = call("set_input_method_guard_target", {{"inputMethodId", "00000000e0010409"}});
    EXPECT_EQ(target["targetInputMethod"]["id"], "00000000E0010409");
    EXPECT_EQ(target["message"], "目标英文输入法已设为 English (United States)。");
    EXPECT_EQ(system::load_english_lock_settings().target_input_method_id, "00000000E0010409");
    EXPECT_EQ(system::current_input_method_guard_status().target_input_method->id, "00000000E0010409");

    const json chinese = call("set_input_method_guard_chinese_target", {{"inputMethodId", "00000000e00e0804"}});
    EXPECT_EQ(chinese["chineseInputMethod"]["id"], "00000000E00E0804");
    EXPECT_EQ(chinese["message"], "中文输入法已设为 Chinese (Simplified, China)。");
    EXPECT_EQ(system::load_english_lock_settings().chinese_input_method_id, "00000000E00E0804");
    EXPECT_EQ(runner_statuses(), 0u);

    struct Case {
        const char* command;
        const char* id;
        const char* message;
    };
    for (const Case& c : {Case{"set_input_method_guard_target", "0000000008040804", "所选输入法不可用或不是英文输入法。"},
                          Case{"set_input_method_guard_target", " 0000000004090409", "所选输入法不可用或不是英文输入法。"},
                          Case{"set_input_method_guard_chinese_target", "0000000004090409", "所选输入法不可用或不是中文输入法。"},
                          Case{"set_input_method_guard_chinese_target", "0000000000000415", "所选输入法不可用或不是中文输入法。"}}) {
        const std::string before = settings_text();
        EXPECT_EQ(failure(c.command, {{"inputMethodId", c.id}}), c.message) << c.id;
        EXPECT_EQ(settings_text(), before);
    }
}

TEST_F(InputMethodGuardCommands, TargetsCannotChangeWhileTheGuardIsOn) {
    install_us_and_pinyin();
    ASSERT_EQ(call("toggle_input_method_guard")["enabled"], true);
    const std::string before = settings_text();
    EXPECT_EQ(failure("set_input_method_guard_target", {{"inputMethodId", std::string(us_id)}}),
              "请先暂停英文锁定，再修改目标英文输入法。");
    EXPECT_EQ(failure("set_input_method_guard_chinese_target", {{"inputMethodId", std::string(pinyin_id)}}),
              "请先暂停英文锁定，再修改中文输入法。");
    EXPECT_EQ(settings_text(), before);
}

TEST_F(InputMethodGuardCommands, StatusCompletesBothLayoutsWithoutStoringOrEmitting) {
    install_us_and_pinyin();
    const json status = call("input_method_guard_status");
    EXPECT_EQ(status["targetInputMethod"], (json{{"id", us_id}, {"name", "English (United States)"}, {"isEnglish", true}}));
    EXPECT_EQ(status["chineseInputMethod"], (json{{"id", pinyin_id}, {"name", "微软拼音"}, {"isEnglish", false}}));
    EXPECT_EQ(status["enabled"], false);
    EXPECT_EQ(runner_statuses(), 0u);
    EXPECT_EQ(system::current_input_method_guard_status().target_input_method, std::nullopt);
    EXPECT_EQ(system::load_english_lock_settings().target_input_method_id, std::nullopt);

    // A stored Chinese id that is installed is reported even when it is English.
    write_settings(json{{"chineseInputMethodId", us_id}}.dump());
    EXPECT_EQ(call("input_method_guard_status")["chineseInputMethod"]["id"], us_id);

    // Nothing installed: both stay null.
    platform_->layouts.clear();
    const json empty = call("input_method_guard_status");
    EXPECT_TRUE(empty["targetInputMethod"].is_null());
    EXPECT_TRUE(empty["chineseInputMethod"].is_null());
}

TEST_F(InputMethodGuardCommands, ListAnswersTheSortedLayouts) {
    install_us_and_pinyin();
    EXPECT_EQ(call("list_input_method_guard_layouts"),
              (json::array({json{{"id", us_id}, {"name", "English (United States)"}, {"isEnglish", true}},
                            json{{"id", pinyin_id}, {"name", "微软拼音"}, {"isEnglish", false}}})));
}

}  // namespace
