#include "app/tray.hpp"

#include <optional>

#include "app/desktop_icon_window.hpp"
#include "app/main_window.hpp"
#include "app/window_geometry.hpp"
#include "window_shell_fixture.hpp"

namespace {
namespace app = vantorel::app;

using namespace window_test;
using vantorel::DesktopIconPosition;
using platform::Menu;
using platform::MenuItem;
using platform::TrayEvent;
using Kind = platform::headless::CallOutcome::Kind;

const std::vector<std::string> full_ids{
    "show",         "",        "account-menu",  "account-profile",     "feedback",
    "settings",     "help",    "refresh-client", "sync-settings",      "",
    "toggle-english-lock", "", "toggle-desktop-icon", "desktop-icon-size-small", "desktop-icon-size-medium",
    "desktop-icon-size-large", "", "quit"};

std::vector<std::string> ids(const Menu& menu) {
    std::vector<std::string> out;
    for (const auto& item : menu.items) out.push_back(item.id);
    return out;
}

const MenuItem* item(const Menu& menu, std::string_view id) {
    for (const auto& i : menu.items) {
        if (i.id == id) return &i;
    }
    return nullptr;
}

// The ids of the checked items.
std::vector<std::string> checked(const Menu& menu) {
    std::vector<std::string> out;
    for (const auto& i : menu.items) {
        if (i.kind == MenuItem::Kind::Check && i.checked) out.push_back(i.id);
    }
    return out;
}

class Tray : public WindowShell {
protected:
    void write_icon_settings(const std::string& json) { vantorel::test::ConfigSandbox::write(config_file("desktop-icon.json"), json); }

    std::optional<DesktopIconPosition> stored_icon() const { return app::load_desktop_icon_position(); }

    std::shared_ptr<platform::headless::HeadlessTray> tray() const {
        return std::static_pointer_cast<platform::headless::HeadlessTray>(shell_->tray_by_id("vantorel"));
    }
    Menu current_menu() const { return tray()->menus().back(); }

    void create_tray() { ASSERT_TRUE(app::create_tray_icon(*shell_)); }
};

// ---------------------------------------------------------------------------------------------
// Building the menu

TEST_F(Tray, MenuFollowsTheStoredIconSettingsAndTheEnglishLock) {
    struct Case {
        const char* what;
        std::optional<std::string> settings;  // desktop-icon.json, none: no file
        bool english_lock;
        std::string icon_label;
        std::optional<std::string> checked;  // none: no size items
        std::string lock_label;
    };
    const std::vector<Case> cases{
        {"no desktop-icon.json", std::nullopt, false, "隐藏图标  Alt+.", "desktop-icon-size-small", "启用英文锁定"},
        {"unreadable file", "{ not json", false, "隐藏图标  Alt+.", "desktop-icon-size-small", "启用英文锁定"},
        {"hidden icon", R"({"x":1,"y":2,"visible":false,"size":"large"})", false, "显示图标  Alt+.", std::nullopt,
         "启用英文锁定"},
        {"medium", R"({"x":1,"y":2,"visible":true,"size":"medium"})", false, "隐藏图标  Alt+.",
         "desktop-icon-size-medium", "启用英文锁定"},
        {"large", R"({"x":1,"y":2,"visible":true,"size":"large"})", false, "隐藏图标  Alt+.", "desktop-icon-size-large",
         "启用英文锁定"},
        {"Medium in other case", R"({"x":1,"y":2,"visible":true,"size":"Medium"})", false, "隐藏图标  Alt+.",
         "desktop-icon-size-small", "启用英文锁定"},
        {"empty size", R"({"x":1,"y":2,"visible":true,"size":""})", false, "隐藏图标  Alt+.", "desktop-icon-size-small",
         "启用英文锁定"},
        {"unknown size", R"({"x":1,"y":2,"visible":true,"size":"huge"})", false, "隐藏图标  Alt+.",
         "desktop-icon-size-small", "启用英文锁定"},
        {"English lock on", std::nullopt, true, "隐藏图标  Alt+.", "desktop-icon-size-small", "暂停英文锁定"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(config_file("desktop-icon.json"));
        if (c.settings) write_icon_settings(*c.settings);
        vantorel::system::english_lock_enabled().store(c.english_lock);
        const auto menu = app::build_tray_menu(*shell_);
        ASSERT_TRUE(menu) << c.what;

        if (c.checked) {
            EXPECT_EQ(ids(*menu), full_ids) << c.what;
            EXPECT_EQ(checked(*menu), std::vector<std::string>{*c.checked}) << c.what;
        } else {
            // The separator before quit follows entry 13 directly.
            std::vector<std::string> expected(full_ids.begin(), full_ids.begin() + 13);
            expected.insert(expected.end(), {"", "quit"});
            EXPECT_EQ(ids(*menu), expected) << c.what;
        }
        EXPECT_EQ(item(*menu, "toggle-desktop-icon")->text, c.icon_label) << c.what;
        EXPECT_EQ(item(*menu, "toggle-english-lock")->text, c.lock_label) << c.what;
        for (const auto& i : menu->items) EXPECT_TRUE(i.enabled) << c.what << " " << i.id;
    }
}

TEST_F(Tray, MenuLabelsAndKindsAreFixed) {
    // A shortcut of the user's own does not change the item's suffix.
    vantorel::test::ConfigSandbox::write(config_file("desktop-icon-shortcut.json"),
                                         R"({"enabled":true,"shortcut":"Ctrl+Shift+K"})");
    const auto menu = app::build_tray_menu(*shell_);
    ASSERT_TRUE(menu);
    const std::vector<std::pair<std::string, std::string>> labels{
        {"show", "显示 / 隐藏工作空间"},   {"account-menu", "账号菜单"},     {"account-profile", "我的账户"},
        {"feedback", "意见反馈"},          {"settings", "设置"},             {"help", "帮助"},
        {"refresh-client", "刷新客户端数据"}, {"sync-settings", "同步设置"},    {"toggle-desktop-icon", "隐藏图标  Alt+."},
        {"desktop-icon-size-small", "中杯"}, {"desktop-icon-size-medium", "大杯"}, {"desktop-icon-size-large", "超大杯"},
        {"quit", "退出软件"},
    };
    for (const auto& [id, label] : labels) EXPECT_EQ(item(*menu, id)->text, label) << id;
    for (const auto& i : menu->items) {
        const bool size_item = i.id.starts_with("desktop-icon-size-");
        if (i.id.empty()) EXPECT_EQ(i.kind, MenuItem::Kind::Separator);
        else EXPECT_EQ(i.kind, size_item ? MenuItem::Kind::Check : MenuItem::Kind::Text) << i.id;
    }
}

TEST_F(Tray, CreatesTheIconWithItsPropertiesOrAnswersTheShellsError) {
    create_tray();
    const auto config = tray()->config();
    EXPECT_EQ(config.id, "vantorel");
    EXPECT_EQ(config.tooltip, "Vantorel Manager");
    EXPECT_FALSE(config.menu_on_left_click);
    EXPECT_EQ(config.icon, app::default_window_icon());
    EXPECT_EQ(ids(config.menu), full_ids);

    start(release_id);
    shell_->inject_failure("build_menu", "menu refused");
    EXPECT_EQ(app::create_tray_icon(*shell_), std::unexpected(std::string("menu refused")));
    EXPECT_EQ(shell_->tray_by_id("vantorel"), nullptr);

    start(release_id);
    shell_->inject_failure("create_tray", "tray refused");
    EXPECT_EQ(app::create_tray_icon(*shell_), std::unexpected(std::string("tray refused")));
}

TEST_F(Tray, RefreshKeepsTheOldMenuWhenANewOneCannotBeHad) {
    app::refresh_tray_menu(*shell_);  // no icon yet: nothing happens
    create_tray();
    vantorel::system::english_lock_enabled().store(true);
    for (const char* failing : {"build_menu", "set_menu"}) {
        shell_->inject_failure(failing, "refused");
        app::refresh_tray_menu(*shell_);
        shell_->clear_failure(failing);
        EXPECT_EQ(tray()->menus().size(), 1u) << failing;
    }
    app::refresh_tray_menu(*shell_);
    ASSERT_EQ(tray()->menus().size(), 2u);
    EXPECT_EQ(item(current_menu(), "toggle-english-lock")->text, "暂停英文锁定");
}

// ---------------------------------------------------------------------------------------------
// Menu choices

TEST_F(Tray, SizeItemsStoreTheSizeResizeTheIconAndMoveTheCheckMark) {
    create_tray();
    write_icon_settings(R"({"x":7,"y":8,"visible":true,"size":"small"})");
    struct Case {
        const char* id;
        std::string size;
        std::uint32_t edge;
    };
    for (const Case& c : {Case{"desktop-icon-size-medium", "medium", 52}, Case{"desktop-icon-size-medium", "medium", 52},
                         Case{"desktop-icon-size-large", "large", 64}, Case{"desktop-icon-size-small", "small", 44}}) {
        const auto menus_before = tray()->menus().size();
        shell_->inject_menu_event(c.id);
        EXPECT_EQ(stored_icon(), (DesktopIconPosition{7, 8, true, c.size})) << c.id;
        EXPECT_EQ(state("desktop-icon").outer.width, c.edge) << c.id;
        EXPECT_EQ(state("desktop-icon").outer.height, c.edge) << c.id;
        EXPECT_EQ(tray()->menus().size(), menus_before + 1) << c.id;
        EXPECT_EQ(checked(current_menu()), std::vector<std::string>{c.id}) << c.id;
    }
    // Without stored settings the icon's current place is stored with the size.
    std::filesystem::remove(config_file("desktop-icon.json"));
    ASSERT_TRUE(window("desktop-icon")->set_position({300, 400}));
    shell_->inject_menu_event("desktop-icon-size-medium");
    EXPECT_EQ(stored_icon(), (DesktopIconPosition{300, 400, true, "medium"}));
}

TEST_F(Tray, MenuActionsShowTheMainWindowThenReachEveryWindow) {
    for (const char* id : {"help", "feedback", "settings", "account-menu", "account-profile", "refresh-client",
                           "sync-settings"}) {
        start(release_id);
        place_main(false);
        shell_->inject_menu_event(id);
        EXPECT_TRUE(state("main").visible) << id;
        const auto events = shell_->events();
        ASSERT_EQ(events.size(), 2u) << id;
        EXPECT_EQ(events[0].name, "coupon-reminder-window-opened") << id;
        EXPECT_EQ(events[1], (platform::headless::EmittedEvent{"native-menu-action", "\"" + std::string(id) + "\""}));
    }
    // A failed show emits nothing.
    start(release_id);
    shell_->set_ignores_show("main", true);
    shell_->inject_menu_event("settings");
    EXPECT_TRUE(shell_->events().empty());
}

TEST_F(Tray, EnglishLockItemSwitchesTheLockEmitsItsStatusAndRelabels) {
    use_legacy_english_lock();
    create_tray();
    shell_->inject_menu_event("toggle-english-lock");
    EXPECT_TRUE(vantorel::system::english_lock_enabled().load());
    auto statuses = events_named("input-method-guard-status");
    // The guard's own status and the menu's copy of the status it returned.
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(statuses[1])["enabled"], true);
    EXPECT_EQ(item(current_menu(), "toggle-english-lock")->text, "暂停英文锁定");

    shell_->inject_menu_event("toggle-english-lock");
    EXPECT_FALSE(vantorel::system::english_lock_enabled().load());
    statuses = events_named("input-method-guard-status");
    ASSERT_EQ(statuses.size(), 4u);
    const auto paused = nlohmann::json::parse(statuses[3]);
    EXPECT_EQ(paused["enabled"], false);
    // A user's toggle takes the wording for a lock that will be switched on again.
    EXPECT_EQ(paused["message"], "英文锁定已暂停\n已恢复启用前的中英文模式\n每次启用都重新记录");
    EXPECT_EQ(item(current_menu(), "toggle-english-lock")->text, "启用英文锁定");
}

TEST_F(Tray, DesktopIconItemHidesTheIconThenBringsItBackInLineWithTheMainWindow) {
    struct Case {
        const char* what;
        bool main_visible;
        bool keep_with_main;
        bool shown_again;
    };
    const std::vector<Case> cases{
        {"main hidden", false, false, true},
        {"main in front, icon kept beside it", true, true, true},
        {"main in front, icon not kept", true, false, false},
    };
    for (const auto& c : cases) {
        start(release_id);
        create_tray();
        set_flags({true, true, c.keep_with_main, true});
        place_main(c.main_visible);
        ASSERT_TRUE(window("desktop-icon")->show());

        shell_->inject_menu_event("toggle-desktop-icon");
        ASSERT_TRUE(stored_icon()) << c.what;
        EXPECT_FALSE(stored_icon()->visible) << c.what;
        EXPECT_FALSE(state("desktop-icon").visible) << c.what;
        EXPECT_EQ(item(current_menu(), "toggle-desktop-icon")->text, "显示图标  Alt+.") << c.what;
        EXPECT_EQ(item(current_menu(), "desktop-icon-size-small"), nullptr) << c.what;

        shell_->inject_menu_event("toggle-desktop-icon");
        EXPECT_TRUE(stored_icon()->visible) << c.what;
        EXPECT_EQ(state("desktop-icon").visible, c.shown_again) << c.what;
        EXPECT_EQ(item(current_menu(), "toggle-desktop-icon")->text, "隐藏图标  Alt+.") << c.what;
        EXPECT_EQ(ids(current_menu()), full_ids) << c.what;
    }
}

TEST_F(Tray, ShowItemAlwaysHidesAWindowInFrontAndShowsItOtherwise) {
    struct Case {
        const char* what;
        bool visible, minimized, drag_away;
        bool hidden_after;
    };
    const std::vector<Case> cases{
        {"in front", true, false, false, true},
        {"hidden", false, false, false, false},
        {"minimised", true, true, false, false},
        {"visible but taken away by a drag", true, false, true, false},
    };
    for (const auto& c : cases) {
        start(release_id);
        // Hiding ignores the choice between hiding and minimising.
        set_flags({false, true, true, true});
        std::filesystem::remove(app::window_geometry_path());
        place_main(c.visible, c.minimized);
        ASSERT_TRUE(window("main")->set_position({21, 22}));
        app::main_window_hidden_by_drag().store(c.drag_away);

        shell_->inject_menu_event("show");
        const auto main = state("main");
        if (c.hidden_after) {
            EXPECT_FALSE(main.visible) << c.what;
            EXPECT_FALSE(main.minimized) << c.what;
            ASSERT_TRUE(app::load_window_geometry()) << c.what;
            EXPECT_EQ(app::load_window_geometry()->x, 21) << c.what;
            EXPECT_TRUE(state("desktop-icon").visible) << c.what;
        } else {
            EXPECT_TRUE(main.visible && !main.minimized && main.focused) << c.what;
            EXPECT_FALSE(app::main_window_hidden_by_drag().load()) << c.what;
        }
    }
    // Without a main window, or with its state unreadable, the item shows it.
    start(release_id);
    shell_->remove_window("main");
    shell_->inject_menu_event("show");
    EXPECT_EQ(shell_->restart_count(), 1u);
    start(release_id);
    place_main(true);
    shell_->set_native_handle_available("main", false);
    shell_->inject_menu_event("show");
    EXPECT_TRUE(state("main").visible);
    EXPECT_EQ(operations({"main.hide", "main.show"}), std::vector<std::string>{"main.show"});
}

TEST_F(Tray, QuitPausesTheGuardAsEndingThenExits) {
    use_legacy_english_lock();
    for (const bool lock_on : {true, false}) {
        start(release_id);
        if (lock_on) (void)vantorel::system::enable_input_method_guard(*shell_);
        std::vector<bool> exited_at_emit;
        shell_->set_event_listener([&](const auto&) { exited_at_emit.push_back(shell_->exit_code().has_value()); });
        shell_->inject_menu_event("quit");
        shell_->set_event_listener(nullptr);
        EXPECT_EQ(shell_->exit_code(), 0);
        EXPECT_EQ(exited_at_emit, std::vector<bool>{false});
        const auto status = nlohmann::json::parse(events_named("input-method-guard-status").back());
        EXPECT_EQ(status["message"], lock_on ? "英文锁定已暂停\n已恢复启用前的中英文模式。" : "英文锁定已暂停。");
        EXPECT_FALSE(vantorel::system::english_lock_enabled().load());
    }
}

TEST_F(Tray, UnknownIdsDoNothing) {
    create_tray();
    place_main(false);
    for (const char* id : {"", "Show", "quit ", "desktop-icon-size-huge", "settings\n", "input-method-settings"})
        shell_->inject_menu_event(id);
    EXPECT_TRUE(shell_->events().empty());
    EXPECT_FALSE(shell_->exit_code().has_value());
    EXPECT_TRUE(operations({"main.show", "main.hide", "desktop-icon.show", "desktop-icon.hide"}).empty());
    EXPECT_EQ(tray()->menus().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(config_file("desktop-icon.json")));
}

// ---------------------------------------------------------------------------------------------
// Tray icon events

TEST_F(Tray, LeftReleaseAndLeftDoubleClickShowTheMainWindow) {
    using B = platform::MouseButton;
    using S = platform::ButtonState;
    using K = TrayEvent::Kind;
    struct Case {
        TrayEvent event;
        bool shows;
    };
    const std::vector<Case> cases{
        {{K::Click, B::Left, S::Up, {}}, true},      {{K::DoubleClick, B::Left, S::Up, {}}, true},
        {{K::Click, B::Left, S::Down, {}}, false},   {{K::Click, B::Right, S::Up, {}}, false},
        {{K::Click, B::Middle, S::Up, {}}, false},   {{K::DoubleClick, B::Right, S::Up, {}}, false},
        {{K::DoubleClick, B::Middle, S::Up, {}}, false}, {{K::Enter, B::Left, S::Up, {}}, false},
        {{K::Move, B::Left, S::Up, {}}, false},      {{K::Leave, B::Left, S::Up, {}}, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        start(release_id);
        place_main(false);
        shell_->inject_tray_event(cases[i].event);
        EXPECT_EQ(state("main").visible, cases[i].shows) << "case " << i;
    }
}

// ---------------------------------------------------------------------------------------------
// The desktop icon's context menu

TEST_F(Tray, ContextMenuPopsUpOverTheDesktopIconOnly) {
    struct Case {
        const char* what;
        std::string window;
        nlohmann::json args;
        std::string failing;
        std::optional<std::pair<double, double>> popup;  // none: the call fails
        std::string message;
    };
    const std::vector<Case> cases{
        {"negative x raised to 0", "desktop-icon", {{"x", -12}, {"y", 30}}, "", std::pair{0.0, 30.0}, ""},
        {"fractions kept", "desktop-icon", {{"x", 3.5}, {"y", 4.25}}, "", std::pair{3.5, 4.25}, ""},
        {"both negative", "desktop-icon", {{"x", -1}, {"y", -0.5}}, "", std::pair{0.0, 0.0}, ""},
        {"from the main window", "main", {{"x", 1}, {"y", 2}}, "", std::nullopt, "桌面悬浮图标窗口不可用"},
        {"from the drag hint", "drag-hint", {{"x", 1}, {"y", 2}}, "", std::nullopt, "桌面悬浮图标窗口不可用"},
        {"menu cannot be built", "desktop-icon", {{"x", 1}, {"y", 2}}, "build_menu", std::nullopt, "refused"},
        {"popup fails", "desktop-icon", {{"x", 1}, {"y", 2}}, "desktop-icon.popup_menu", std::nullopt, "refused"},
        {"y missing", "desktop-icon", {{"x", 1}}, "", std::nullopt,
         "invalid args `y` for command `show_desktop_icon_context_menu`: command show_desktop_icon_context_menu "
         "missing required key y"},
        {"not a web-view window", "elsewhere", {{"x", 1}, {"y", 2}}, "", std::nullopt,
         "current webview is not a WebviewWindow"},
    };
    for (const auto& c : cases) {
        start(release_id);
        if (!c.failing.empty()) shell_->inject_failure(c.failing, "refused");
        const auto outcome = call(c.window, "show_desktop_icon_context_menu", c.args);
        ASSERT_EQ(outcome.kind, Kind::Answered) << c.what;
        const auto popups = shell_->popups();
        if (c.popup) {
            EXPECT_EQ(outcome.answer, platform::Answer::success("null")) << c.what;
            ASSERT_EQ(popups.size(), 1u) << c.what;
            EXPECT_EQ(popups[0].window, "desktop-icon") << c.what;
            EXPECT_EQ(popups[0].x, c.popup->first) << c.what;
            EXPECT_EQ(popups[0].y, c.popup->second) << c.what;
            EXPECT_EQ(ids(popups[0].menu), full_ids) << c.what;
        } else {
            EXPECT_EQ(outcome.answer, platform::Answer::failure(c.message)) << c.what;
            EXPECT_TRUE(popups.empty()) << c.what;
        }
    }
}

TEST_F(Tray, ContextMenuShowsTheStateOfTheMoment) {
    write_icon_settings(R"({"x":1,"y":2,"visible":true,"size":"large"})");
    vantorel::system::english_lock_enabled().store(true);
    ASSERT_EQ(call("desktop-icon", "show_desktop_icon_context_menu", {{"x", 1}, {"y", 2}}).answer,
              platform::Answer::success("null"));
    const auto menu = shell_->popups().at(0).menu;
    EXPECT_EQ(checked(menu), std::vector<std::string>{"desktop-icon-size-large"});
    EXPECT_EQ(item(menu, "toggle-english-lock")->text, "暂停英文锁定");
}

}  // namespace
