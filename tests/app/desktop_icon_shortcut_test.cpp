#include "app/desktop_icon_shortcut.hpp"

#include <filesystem>
#include <optional>
#include <thread>

#include "app/desktop_icon_window.hpp"
#include "support/scratch_dir.hpp"
#include "support/eventually.hpp"
#include "window_shell_fixture.hpp"

namespace {
namespace app = vantorel::app;

using namespace window_test;
using nlohmann::json;
using platform::Answer;
using platform::Hotkey;
using platform::ShortcutState;
using Call = platform::headless::HeadlessShell::ShortcutCall;
using vantorel::DesktopIconShortcutConfig;
using vantorel::DesktopIconShortcutStatus;
using Kind = platform::headless::CallOutcome::Kind;

Hotkey hotkey(std::string_view modifiers, std::string code) {
    return Hotkey{modifiers.find('C') != std::string_view::npos, modifiers.find('A') != std::string_view::npos,
                  modifiers.find('S') != std::string_view::npos, std::move(code)};
}
const Hotkey alt_period = hotkey("A", "Period");
const Hotkey ctrl_shift_k = hotkey("CS", "KeyK");

Call reg(Hotkey h, bool ok = true) { return Call{true, std::move(h), ok}; }
Call unreg(Hotkey h, bool ok = true) { return Call{false, std::move(h), ok}; }

void reset_shortcut_flags() {
    app::desktop_icon_shortcut_registered().store(false);
    app::desktop_icon_shortcut_capture().store(false);
}

class Shortcut : public WindowShell {
protected:
    void SetUp() override {
        WindowShell::SetUp();
        reset_shortcut_flags();
    }
    void TearDown() override {
        WindowShell::TearDown();
        reset_shortcut_flags();
    }

    std::filesystem::path setting_file() const { return config_file("desktop-icon-shortcut.json"); }
    void write_setting(const std::string& text) const { vantorel::test::ConfigSandbox::write(setting_file(), text); }
    std::optional<std::string> setting_text() const {
        if (!std::filesystem::exists(setting_file())) return std::nullopt;
        return vantorel::test::ScratchDir::read(setting_file());
    }

    void start_shortcut() {
        ASSERT_TRUE(app::setup_global_shortcut(*shell_));
        shell_->clear_shortcut_calls();
    }

    Answer answer(const std::string& command, json args = json::object()) {
        const auto outcome = call("main", command, std::move(args));
        EXPECT_EQ(outcome.kind, Kind::Answered);
        return outcome.answer;
    }
    Answer set(bool enabled, const std::string& text) {
        return answer("set_desktop_icon_shortcut", json{{"enabled", enabled}, {"shortcut", text}});
    }

    std::shared_ptr<platform::headless::HeadlessTray> tray() const {
        return std::static_pointer_cast<platform::headless::HeadlessTray>(shell_->tray_by_id("vantorel"));
    }
    std::size_t menus() const { return tray()->menus().size(); }
    // Waits for the toggle threads to rebuild the tray menu `count` times in all.
    void wait_for_menus(std::size_t count) const {
        vantorel::test::eventually([&] { return menus() >= count; });
        ASSERT_EQ(menus(), count);
    }
    bool icon_visible() const { return app::load_desktop_icon_position().value_or(vantorel::DesktopIconPosition{}).visible; }
};

// ---------------------------------------------------------------------------------------------
// The grammar

TEST(ShortcutGrammar, CanonicalTextsAndMessages) {
    const std::string need_modifier = "快捷键必须至少包含 Alt 或 Ctrl，例如 Alt+/。";
    const std::string need_key = "请在 Alt 或 Ctrl 后再按一个字母、数字或常用符号键。";
    const std::string one_key = "快捷键只能指定一个字母、数字或常用符号键。";
    const std::string unsupported = "快捷键仅支持字母、数字或常用符号键。";
    struct Case {
        const char* input;
        std::string result;  // the canonical text, or the message
        bool accepted;
    };
    const Case cases[] = {
        {"alt + .", "Alt+.", true},
        {"ctrl+shift+k", "Ctrl+Shift+K", true},
        {"Shift+Ctrl+Alt+a", "Ctrl+Alt+Shift+A", true},
        {"Control+\uFF0C", "Ctrl+,", true},
        {"Alt+?", "Alt+/", true},
        {"Alt+period", "Alt+.", true},
        {"Alt+\uFF1F", "Alt+/", true},
        {"Alt+\u3011", "Alt+]", true},
        {"alt +\u3000k", "Alt+K", true},
        {"ALT+alt+7", "Alt+7", true},
        {"Ctrl+bracketLeft", "Ctrl+[", true},
        {"Alt+\u3001", "Alt+\\", true},
        {"Alt+\"", "Alt+'", true},
        {"Alt+", need_key, false},
        {"Ctrl+Shift", need_key, false},
        {"Alt++", need_key, false},
        {"Shift+A", need_modifier, false},
        {"K", need_modifier, false},
        {"", need_modifier, false},
        {"Alt+A+B", one_key, false},
        {"A+B", one_key, false},
        {"Ctrl+F1", unsupported, false},
        {"Alt+Space", unsupported, false},
        {"Alt+`", unsupported, false},
        {"Alt+^", unsupported, false},
        {"Alt+\uFF21", unsupported, false},
    };
    for (const auto& c : cases) {
        const auto parsed = app::parse_desktop_icon_shortcut(c.input);
        ASSERT_EQ(parsed.has_value(), c.accepted) << c.input;
        EXPECT_EQ(parsed ? parsed->canonical : parsed.error(), c.result) << c.input;
    }
}

TEST(ShortcutGrammar, KeysAreNamedByTheirUsLayoutCodes) {
    struct Case {
        const char* input;
        Hotkey expected;
    };
    const Case cases[] = {
        {"Alt+.", alt_period},
        {"shift+ctrl+k", ctrl_shift_k},
        {"Ctrl+Alt+0", hotkey("CA", "Digit0")},
        {"Alt+'", hotkey("A", "Quote")},
        {"Alt+<", hotkey("A", "Comma")},
        {"Alt+_", hotkey("A", "Minus")},
        {"Alt+/", hotkey("A", "Slash")},
        {"Alt+:", hotkey("A", "Semicolon")},
        {"Alt+=", hotkey("A", "Equal")},
        {"Alt+{", hotkey("A", "BracketLeft")},
        {"Alt+\\", hotkey("A", "Backslash")},
        {"Alt+}", hotkey("A", "BracketRight")},
    };
    for (const auto& c : cases) {
        const auto parsed = app::parse_desktop_icon_shortcut(c.input);
        ASSERT_TRUE(parsed) << c.input;
        EXPECT_EQ(parsed->hotkey, c.expected) << c.input;
    }
}

// ---------------------------------------------------------------------------------------------
// The setting file and the status

TEST_F(Shortcut, UnreadableSettingsCountAsTheDefaultShortcut) {
    struct Case {
        const char* what;
        std::optional<std::string> file;
        bool held_elsewhere;
        std::string status;
    };
    const Case cases[] = {
        {"no file", std::nullopt, false, R"({"enabled":true,"shortcut":"Alt+.","registered":true})"},
        {"broken JSON", R"({"enabled": fal)", false, R"({"enabled":true,"shortcut":"Alt+.","registered":true})"},
        {"repeated key", R"({"enabled":false,"enabled":false})", false,
         R"({"enabled":true,"shortcut":"Alt+.","registered":true})"},
        {"top-level array", R"([false,"Ctrl+K"])", false, R"({"enabled":true,"shortcut":"Alt+.","registered":true})"},
        {"held elsewhere at start", std::nullopt, true, R"({"enabled":true,"shortcut":"Alt+.","registered":false})"},
        {"other keys ignored", R"({"shortcut":"ctrl + k","extra":1})", false,
         R"({"enabled":true,"shortcut":"ctrl + k","registered":true})"},
    };
    for (const auto& c : cases) {
        start(release_id);
        reset_shortcut_flags();
        std::filesystem::remove(setting_file());
        if (c.file) write_setting(*c.file);
        if (c.held_elsewhere) shell_->hold_elsewhere(alt_period);
        ASSERT_TRUE(app::setup_global_shortcut(*shell_)) << c.what;
        EXPECT_EQ(answer("get_desktop_icon_shortcut_status"), Answer::success(c.status)) << c.what;
    }
}

TEST_F(Shortcut, AStoredTextThatDoesNotParseRunsOnAltPeriod) {
    write_setting(R"({"enabled":true,"shortcut":"Alt+F1"})");
    ASSERT_TRUE(app::create_tray_icon(*shell_));
    start_shortcut();
    EXPECT_EQ(shell_->registered_shortcuts(), std::vector<Hotkey>{alt_period});
    EXPECT_EQ(answer("get_desktop_icon_shortcut_status"),
              Answer::success(R"({"enabled":true,"shortcut":"Alt+F1","registered":true})"));
    const auto before = menus();
    ASSERT_TRUE(shell_->inject_shortcut(alt_period, ShortcutState::Pressed));
    wait_for_menus(before + 1);
    EXPECT_FALSE(icon_visible());

    // The shortcut can still be changed: Alt + Period is let go of and the new one taken.
    EXPECT_EQ(set(true, "Ctrl+Shift+K"),
              Answer::success(R"({"enabled":true,"shortcut":"Ctrl+Shift+K","registered":true})"));
    EXPECT_EQ(shell_->shortcut_calls(), (std::vector<Call>{unreg(alt_period), reg(ctrl_shift_k)}));
}

TEST_F(Shortcut, ARefusedChangeAfterAnUnparseableTextTakesAltPeriodBack) {
    write_setting(R"({"enabled":true,"shortcut":"Alt+F1"})");
    start_shortcut();
    shell_->hold_elsewhere(ctrl_shift_k);
    EXPECT_EQ(set(true, "ctrl+shift+k"),
              Answer::failure("无法注册 Ctrl+Shift+K，该快捷键可能已被其他软件占用，请更换快捷键后重试。"));
    EXPECT_EQ(shell_->shortcut_calls(), (std::vector<Call>{unreg(alt_period), reg(ctrl_shift_k, false), reg(alt_period)}));
    EXPECT_TRUE(app::desktop_icon_shortcut_registered().load());
}

// ---------------------------------------------------------------------------------------------
// Changing the shortcut

TEST_F(Shortcut, DecisionTableOfUnregisteringAndRegistering) {
    struct Row {
        const char* what;
        std::optional<std::string> file_at_start;
        bool held_at_start;                          // Alt + Period held by another program at start
        std::optional<std::string> file_before_call;  // edited by hand after the start
        bool enabled;
        std::string text;
        std::vector<Call> calls;
        std::string status;
        std::string file_after;
    };
    const Row rows[] = {
        {"registered, enabled, unchanged", R"({"shortcut":"Alt+."})", false, std::nullopt, true, "alt + .", {},
         R"({"enabled":true,"shortcut":"Alt+.","registered":true})",
         "{\n  \"enabled\": true,\n  \"shortcut\": \"Alt+.\"\n}"},
        {"registered, enabled, changed", std::nullopt, false, std::nullopt, true, "ctrl+shift+k",
         {unreg(alt_period), reg(ctrl_shift_k)}, R"({"enabled":true,"shortcut":"Ctrl+Shift+K","registered":true})",
         "{\n  \"enabled\": true,\n  \"shortcut\": \"Ctrl+Shift+K\"\n}"},
        {"registered, stored text differs only in case", R"({"shortcut":"alt+."})", false, std::nullopt, true,
         "Alt+.", {unreg(alt_period), reg(alt_period)}, R"({"enabled":true,"shortcut":"Alt+.","registered":true})",
         "{\n  \"enabled\": true,\n  \"shortcut\": \"Alt+.\"\n}"},
        {"registered, disabling", std::nullopt, false, std::nullopt, false, "Alt+.", {unreg(alt_period)},
         R"({"enabled":false,"shortcut":"Alt+.","registered":false})",
         "{\n  \"enabled\": false,\n  \"shortcut\": \"Alt+.\"\n}"},
        {"registered, disabling with a new text", std::nullopt, false, std::nullopt, false, "Ctrl+Shift+K",
         {unreg(alt_period)}, R"({"enabled":false,"shortcut":"Ctrl+Shift+K","registered":false})",
         "{\n  \"enabled\": false,\n  \"shortcut\": \"Ctrl+Shift+K\"\n}"},
        {"not registered (disabled at start), enabling", R"({"enabled":false})", false, std::nullopt, true, "Alt+.",
         {reg(alt_period)}, R"({"enabled":true,"shortcut":"Alt+.","registered":true})",
         "{\n  \"enabled\": true,\n  \"shortcut\": \"Alt+.\"\n}"},
        {"not registered (refused at start), enabling another", std::nullopt, true, std::nullopt, true, "Ctrl+Shift+K",
         {reg(ctrl_shift_k)}, R"({"enabled":true,"shortcut":"Ctrl+Shift+K","registered":true})",
         "{\n  \"enabled\": true,\n  \"shortcut\": \"Ctrl+Shift+K\"\n}"},
        {"not registered, staying disabled", R"({"enabled":false})", false, std::nullopt, false, "Ctrl+Shift+K", {},
         R"({"enabled":false,"shortcut":"Ctrl+Shift+K","registered":false})",
         "{\n  \"enabled\": false,\n  \"shortcut\": \"Ctrl+Shift+K\"\n}"},
        {"registered while the file was set to disabled by hand", std::nullopt, false,
         R"({"enabled":false,"shortcut":"Alt+."})", true, "Alt+.", {unreg(alt_period), reg(alt_period)},
         R"({"enabled":true,"shortcut":"Alt+.","registered":true})",
         "{\n  \"enabled\": true,\n  \"shortcut\": \"Alt+.\"\n}"},
    };
    for (const auto& row : rows) {
        start(release_id);
        reset_shortcut_flags();
        std::filesystem::remove_all(sandbox_.config_dir());
        if (row.file_at_start) write_setting(*row.file_at_start);
        if (row.held_at_start) shell_->hold_elsewhere(alt_period);
        start_shortcut();
        if (row.file_before_call) write_setting(*row.file_before_call);

        EXPECT_EQ(set(row.enabled, row.text), Answer::success(row.status)) << row.what;
        EXPECT_EQ(shell_->shortcut_calls(), row.calls) << row.what;
        EXPECT_EQ(setting_text(), row.file_after) << row.what;
    }
}

TEST_F(Shortcut, AHotkeyHeldElsewhereLeavesTheOldOneWorkingAndTheFileUntouched) {
    const std::string stored = R"({"enabled":true,"shortcut":"Alt+."})";
    write_setting(stored);
    ASSERT_TRUE(app::create_tray_icon(*shell_));
    start_shortcut();
    shell_->hold_elsewhere(ctrl_shift_k);

    EXPECT_EQ(set(true, "ctrl + SHIFT + k"),
              Answer::failure("无法注册 Ctrl+Shift+K，该快捷键可能已被其他软件占用，请更换快捷键后重试。"));
    EXPECT_EQ(shell_->shortcut_calls(), (std::vector<Call>{unreg(alt_period), reg(ctrl_shift_k, false), reg(alt_period)}));
    EXPECT_EQ(setting_text(), stored);
    EXPECT_TRUE(app::desktop_icon_shortcut_registered().load());

    const auto before = menus();
    ASSERT_TRUE(shell_->inject_shortcut(alt_period, ShortcutState::Pressed));
    wait_for_menus(before + 1);
}

TEST_F(Shortcut, AFailedWritePutsTheRegistrationsBack) {
    start_shortcut();
    // The configuration folder's place is taken by a file: it cannot be created.
    std::filesystem::create_directories(sandbox_.config_dir().parent_path());
    vantorel::test::ConfigSandbox::write(sandbox_.config_dir(), "not a folder");

    const auto answered = set(true, "Ctrl+Shift+K");
    ASSERT_FALSE(answered.ok);
    EXPECT_EQ(answered.text, "Not a directory");
    EXPECT_EQ(shell_->shortcut_calls(),
              (std::vector<Call>{unreg(alt_period), reg(ctrl_shift_k), unreg(ctrl_shift_k), reg(alt_period)}));
    EXPECT_EQ(shell_->registered_shortcuts(), std::vector<Hotkey>{alt_period});
    EXPECT_TRUE(app::desktop_icon_shortcut_registered().load());

    // Disabling fails the same way and takes the old hotkey back.
    shell_->clear_shortcut_calls();
    EXPECT_FALSE(set(false, "Alt+.").ok);
    EXPECT_EQ(shell_->shortcut_calls(), (std::vector<Call>{unreg(alt_period), reg(alt_period)}));
    EXPECT_TRUE(app::desktop_icon_shortcut_registered().load());
}

TEST_F(Shortcut, TextsThatDoNotParseChangeNothing) {
    start_shortcut();
    for (const bool enabled : {true, false}) {
        EXPECT_EQ(set(enabled, "Alt+F1"), Answer::failure("快捷键仅支持字母、数字或常用符号键。")) << enabled;
        EXPECT_EQ(set(enabled, "Shift+A"), Answer::failure("快捷键必须至少包含 Alt 或 Ctrl，例如 Alt+/。")) << enabled;
    }
    EXPECT_EQ(shell_->shortcut_calls(), std::vector<Call>{});
    EXPECT_EQ(setting_text(), std::nullopt);
    EXPECT_TRUE(app::desktop_icon_shortcut_registered().load());
}

TEST_F(Shortcut, DisablingStopsThePresses) {
    ASSERT_TRUE(app::create_tray_icon(*shell_));
    start_shortcut();
    EXPECT_EQ(set(false, "Alt+."), Answer::success(R"({"enabled":false,"shortcut":"Alt+.","registered":false})"));
    EXPECT_FALSE(shell_->inject_shortcut(alt_period, ShortcutState::Pressed));
    EXPECT_EQ(shell_->registered_shortcuts(), std::vector<Hotkey>{});
}

TEST_F(Shortcut, ArgumentsOfAnotherTypeAreRejected) {
    start_shortcut();
    for (const json& args : {json{{"enabled", true}}, json{{"enabled", "yes"}, {"shortcut", "Alt+."}},
                             json{{"enabled", true}, {"shortcut", 5}}}) {
        const auto answered = answer("set_desktop_icon_shortcut", args);
        EXPECT_FALSE(answered.ok) << args.dump();
        EXPECT_NE(answered.text.find("invalid args"), std::string::npos) << answered.text;
    }
    EXPECT_FALSE(answer("set_desktop_icon_shortcut_capture", json::object()).ok);
    EXPECT_FALSE(app::desktop_icon_shortcut_capture().load());
    EXPECT_EQ(shell_->shortcut_calls(), std::vector<Call>{});
}

// ---------------------------------------------------------------------------------------------
// Start-up and presses

TEST_F(Shortcut, StartUp) {
    shell_->inject_failure("add_global_shortcut", "facility refused");
    const auto refused = app::setup_global_shortcut(*shell_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "facility refused");
    shell_->clear_failure("add_global_shortcut");

    start(release_id);
    write_setting(R"({"enabled":false,"shortcut":"Ctrl+K"})");
    ASSERT_TRUE(app::setup_global_shortcut(*shell_));
    EXPECT_EQ(shell_->shortcut_calls(), std::vector<Call>{});
    EXPECT_FALSE(app::desktop_icon_shortcut_registered().load());

    start(release_id);
    write_setting(R"({"enabled":true,"shortcut":"Ctrl+Shift+K"})");
    shell_->hold_elsewhere(ctrl_shift_k);
    ASSERT_TRUE(app::setup_global_shortcut(*shell_));
    EXPECT_EQ(shell_->shortcut_calls(), std::vector<Call>{reg(ctrl_shift_k, false)});
    EXPECT_FALSE(app::desktop_icon_shortcut_registered().load());
}

TEST_F(Shortcut, OnlyAPressOfTheStoredHotkeyOutsideCaptureModeToggles) {
    ASSERT_TRUE(app::create_tray_icon(*shell_));
    start_shortcut();
    ASSERT_TRUE(shell_->register_shortcut(ctrl_shift_k));  // a combination the handler does not own
    const auto before = menus();
    ASSERT_TRUE(icon_visible());

    // Ignored: a release, any press in capture mode, another hotkey.
    ASSERT_TRUE(shell_->inject_shortcut(alt_period, ShortcutState::Released));
    EXPECT_EQ(answer("set_desktop_icon_shortcut_capture", json{{"active", true}}), Answer::success("null"));
    ASSERT_TRUE(shell_->inject_shortcut(alt_period, ShortcutState::Pressed));
    EXPECT_EQ(answer("set_desktop_icon_shortcut_capture", json{{"active", false}}), Answer::success("null"));
    ASSERT_TRUE(shell_->inject_shortcut(ctrl_shift_k, ShortcutState::Pressed));

    // A press toggles the icon and rebuilds the tray menu, once per press.
    ASSERT_TRUE(shell_->inject_shortcut(alt_period, ShortcutState::Pressed));
    wait_for_menus(before + 1);
    EXPECT_FALSE(icon_visible());
    EXPECT_FALSE(state("desktop-icon").visible);

    // The file is read at every press: after an edit the other hotkey toggles.
    write_setting(R"({"enabled":true,"shortcut":"Ctrl+Shift+K"})");
    ASSERT_TRUE(shell_->inject_shortcut(alt_period, ShortcutState::Pressed));
    ASSERT_TRUE(shell_->inject_shortcut(ctrl_shift_k, ShortcutState::Pressed));
    wait_for_menus(before + 2);
    EXPECT_TRUE(icon_visible());
}

}  // namespace
