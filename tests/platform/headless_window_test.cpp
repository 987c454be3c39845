// The headless shell as a window manager: state, failures, events, builder and single instance.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/headless/headless_shell.hpp"

namespace headless_window_test {
namespace {

using namespace vantorel::platform;
using headless::HeadlessShell;
using namespace std::chrono_literals;

AppConfig two_windows(std::string identifier = "test.headless") {
    AppConfig c;
    c.identifier = std::move(identifier);
    WindowConfig main;
    main.label = "main";
    main.width = 800;
    main.height = 600;
    main.center = true;
    WindowConfig hint;
    hint.label = "drag-hint";
    hint.width = 280;
    hint.height = 140;
    hint.focus = false;
    c.windows = {main, hint};
    return c;
}

std::shared_ptr<HeadlessShell> built(ShellBuilder builder = {}, AppConfig config = two_windows(), StartInfo start = {}) {
    auto shell = HeadlessShell::build(std::move(builder), config, std::move(start), 1);
    EXPECT_TRUE(shell) << shell.error();
    return *shell;
}

const Monitor left{"left", Rect{0, 0, 1920, 1080}, Rect{0, 0, 1920, 1040}, 1.25};
const Monitor right{"right", Rect{1920, 0, 2560, 1440}, Rect{1920, 0, 2560, 1400}, 1.5};

TEST(HeadlessWindows, StateFollowsOperations) {
    auto shell = built();
    shell->set_monitors({left, right}, 0);
    const auto w = shell->get_window("main");

    ASSERT_TRUE(w->set_size(WindowSize::logical(801, 601)));
    EXPECT_EQ(*w->outer_size(), (PhysicalSize{1001, 751}));  // 1001.25 and 751.25, rounded
    ASSERT_TRUE(w->set_position({2000, 100}));
    EXPECT_EQ(*w->scale_factor(), 1.5);
    ASSERT_TRUE(w->set_size(WindowSize::logical(101, 33)));
    EXPECT_EQ(*w->outer_size(), (PhysicalSize{152, 50}));  // 151.5 and 49.5 round away from zero
    ASSERT_TRUE(w->set_size(WindowSize::physical(1000, 500)));
    EXPECT_EQ(*w->outer_size(), (PhysicalSize{1000, 500}));
    EXPECT_EQ(w->current_monitor()->value().name, "right");
    EXPECT_EQ(w->primary_monitor()->value().name, "left");

    ASSERT_TRUE(w->maximize());
    EXPECT_TRUE(*w->is_maximized());
    EXPECT_EQ(shell->window_state("main").outer, right.work_area);
    ASSERT_TRUE(w->unmaximize());
    EXPECT_EQ(shell->window_state("main").outer, (Rect{2000, 100, 1000, 500}));
    ASSERT_TRUE(w->center());
    EXPECT_EQ(shell->window_state("main").outer, (Rect{2700, 450, 1000, 500}));

    ASSERT_TRUE(w->show());
    ASSERT_TRUE(w->minimize());
    EXPECT_TRUE(*w->is_minimized());
    ASSERT_TRUE(w->unminimize());
    EXPECT_TRUE(*w->is_visible());
    ASSERT_TRUE(shell->get_window("drag-hint")->set_focus());
    EXPECT_FALSE(*w->is_focused());
    ASSERT_TRUE(w->set_always_on_top(true));
    EXPECT_TRUE(*w->is_always_on_top());
    ASSERT_TRUE(w->eval("document.body.dataset.mode='loading'"));
    ASSERT_TRUE(w->set_ignore_cursor_events(true));
    ASSERT_TRUE(w->start_dragging());
    const auto st = shell->window_state("main");
    EXPECT_EQ(st.scripts, std::vector<std::string>{"document.body.dataset.mode='loading'"});
    EXPECT_TRUE(st.ignore_cursor_events);
    EXPECT_EQ(st.drags, 1u);
    shell->shutdown();
}

TEST(HeadlessWindows, InjectedFailuresAndMissingPieces) {
    auto shell = built();
    const auto w = shell->get_window("main");
    shell->inject_failure("main.show", "窗口显示失败");
    shell->inject_failure("monitors", "no monitors");
    EXPECT_EQ(w->show(), ShellResult<>(std::unexpected(std::string("窗口显示失败"))));
    EXPECT_FALSE(*w->is_visible());
    EXPECT_TRUE(shell->get_window("drag-hint")->show());  // other windows are unaffected
    EXPECT_EQ(w->available_monitors().error(), "no monitors");
    EXPECT_EQ(w->current_monitor().error(), "no monitors");
    shell->clear_failure("main.show");
    EXPECT_TRUE(w->show());

    shell->clear_failure("monitors");
    shell->set_monitors({}, std::nullopt);
    EXPECT_EQ(*w->current_monitor(), std::nullopt);
    EXPECT_EQ(*w->primary_monitor(), std::nullopt);
    EXPECT_EQ(*w->scale_factor(), 1.0);

    ASSERT_TRUE(w->native_handle());
    shell->set_native_handle_available("main", false);
    EXPECT_FALSE(w->native_handle());

    shell->remove_window("main");
    EXPECT_EQ(shell->get_window("main"), nullptr);
    EXPECT_FALSE(w->show());  // a handle kept from before answers an error
    shell->shutdown();
}

TEST(HeadlessWindows, NativeHandleActsWithoutWaiting) {
    auto shell = built();
    const auto w = shell->get_window("drag-hint");
    const auto native = *w->native_handle();
    native->post_show_without_activating();
    EXPECT_TRUE(native->is_visible());
    EXPECT_FALSE(*w->is_focused());
    native->move_topmost_to({40, 50});
    EXPECT_EQ(native->outer_rect(), (Rect{40, 50, 280, 140}));
    EXPECT_TRUE(*w->is_always_on_top());
    native->post_minimize();
    EXPECT_TRUE(native->is_minimized());
    native->raise_and_activate();
    EXPECT_FALSE(native->is_minimized());
    EXPECT_TRUE(*w->is_focused());
    shell->shutdown();
}

TEST(HeadlessWindows, CloseRequestsAndEvents) {
    auto shell = built();
    std::vector<WindowEvent::Kind> seen;
    bool prevent = true;
    shell->get_window("main")->on_event([&](const WindowEvent& e) {
        seen.push_back(e.kind);
        if (e.kind == WindowEvent::Kind::CloseRequested && prevent) e.prevent_close();
    });
    WindowEvent close;
    close.kind = WindowEvent::Kind::CloseRequested;
    EXPECT_TRUE(shell->inject_window_event("main", close));
    EXPECT_NE(shell->get_window("main"), nullptr);

    WindowEvent moved;
    moved.kind = WindowEvent::Kind::Moved;
    moved.position = {7, 8};
    shell->inject_window_event("main", moved);
    EXPECT_EQ(*shell->get_window("main")->outer_position(), (PhysicalPosition{7, 8}));

    prevent = false;
    WindowEvent close_again;
    close_again.kind = WindowEvent::Kind::CloseRequested;
    EXPECT_FALSE(shell->inject_window_event("main", close_again));
    EXPECT_EQ(shell->get_window("main"), nullptr);
    using K = WindowEvent::Kind;
    EXPECT_EQ(seen, (std::vector<K>{K::CloseRequested, K::Moved, K::CloseRequested, K::Destroyed}));
    shell->shutdown();
}

struct StateA {
    int v = 1;
};
struct StateB {};

TEST(HeadlessBuilder, StatesSetupAndRun) {
    ShellBuilder builder;
    ASSERT_TRUE(builder.manage(std::make_shared<StateB>()));
    ASSERT_TRUE(builder.manage(std::make_shared<StateA>()));
    EXPECT_FALSE(builder.manage(std::make_shared<StateA>()));
    int setups = 0;
    bool windows_existed = false;
    builder.setup([&](AppHandle& app) -> ShellResult<> {
        ++setups;
        windows_existed = app.get_window("main") && app.states().get<StateA>();
        return {};
    });
    auto shell = built(std::move(builder));
    EXPECT_EQ(setups, 1);
    EXPECT_TRUE(windows_existed);
    EXPECT_EQ(shell->managed_order(),
              (std::vector<std::type_index>{std::type_index(typeid(StateB)), std::type_index(typeid(StateA))}));

    std::vector<int> exits;
    std::jthread ender([&] { shell->exit(3); });
    EXPECT_EQ(shell->run([&](AppHandle&, const RunEvent& e) { exits.push_back(e.code); }), 3);
    EXPECT_EQ(exits, std::vector<int>{3});
    shell->shutdown();

    ShellBuilder failing;
    failing.setup([](AppHandle&) -> ShellResult<> { return std::unexpected(std::string("主窗口不可用")); });
    const auto failed = HeadlessShell::build(std::move(failing), two_windows(), {}, 1);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "主窗口不可用");
}

TEST(HeadlessBuilder, ASecondStartForwardsAndEndsWithZero) {
    std::vector<std::vector<std::string>> forwarded;
    std::vector<std::string> folders;
    auto first_builder = ShellBuilder{};
    first_builder.single_instance([&](AppHandle& app, std::vector<std::string> args, std::string cwd) {
        forwarded.push_back(std::move(args));
        folders.push_back(std::move(cwd));
        app.emit("second-start", "null");
    });
    auto first = built(std::move(first_builder), two_windows("test.single"));

    bool second_setup = false;
    auto second_builder = ShellBuilder{};
    second_builder.single_instance([](AppHandle&, std::vector<std::string>, std::string) { FAIL(); });
    second_builder.setup([&](AppHandle&) -> ShellResult<> {
        second_setup = true;
        return {};
    });
    auto second = built(std::move(second_builder), two_windows("test.single"), StartInfo{{"vantorel://x"}, "/work"});
    EXPECT_TRUE(second->forwarded());
    EXPECT_EQ(second->get_window("main"), nullptr);
    EXPECT_FALSE(second_setup);
    EXPECT_EQ(second->run(), 0);
    EXPECT_EQ(forwarded, std::vector<std::vector<std::string>>{{"vantorel://x"}});
    EXPECT_EQ(folders, std::vector<std::string>{"/work"});
    EXPECT_EQ(first->events().size(), 1u);
    second->shutdown();

    // Once the first has ended, a new start runs on its own.
    first->exit(0);
    EXPECT_EQ(first->run(), 0);
    ShellBuilder third_builder;
    third_builder.single_instance([](AppHandle&, std::vector<std::string>, std::string) {});
    auto third = built(std::move(third_builder), two_windows("test.single"));
    EXPECT_FALSE(third->forwarded());
    third->shutdown();
    first->shutdown();
}

TEST(HeadlessServices, EmitNeverFailsItsCaller) {
    auto shell = built();
    shell->emit("a", "1");
    shell->inject_failure("emit", "window gone");
    EXPECT_NO_THROW(shell->emit("b", "2"));
    shell->clear_failure("emit");
    shell->emit_to("drag-hint", "c", "3");
    EXPECT_EQ(shell->events(), (std::vector<headless::EmittedEvent>{{"a", "1"}}));
    EXPECT_EQ(shell->targeted_events(), (std::vector<headless::TargetedEvent>{{"drag-hint", "c", "3"}}));
    shell->shutdown();
}

TEST(HeadlessServices, TrayMenusAndShortcuts) {
    std::vector<std::string> chosen;
    std::vector<TrayEvent> tray_events;
    ShellBuilder builder;
    builder.on_menu_event([&](AppHandle&, const std::string& id) { chosen.push_back(id); });
    builder.on_tray_event([&](AppHandle&, const TrayEvent& e) { tray_events.push_back(e); });
    auto shell = built(std::move(builder));
    auto menu = shell->build_menu({MenuItem::item("show", "显示"), MenuItem::separator(),
                                   MenuItem::check("size", "中杯", true, true)});
    ASSERT_TRUE(menu);
    EXPECT_FALSE(shell->build_menu({MenuItem::item("", "无 id")}));
    shell->inject_failure("build_menu", "menu failed");
    EXPECT_EQ(shell->build_menu({}).error(), "menu failed");

    auto tray = shell->create_tray(TrayConfig{"vantorel", "Vantorel Manager", std::nullopt, *menu, false});
    ASSERT_TRUE(tray);
    EXPECT_FALSE(shell->create_tray(TrayConfig{"vantorel", "", std::nullopt, {}, false}));
    EXPECT_EQ(shell->tray_by_id("vantorel"), *tray);
    EXPECT_EQ(shell->tray_by_id("other"), nullptr);
    ASSERT_TRUE((*tray)->set_menu(Menu{{MenuItem::item("quit", "退出软件")}}));
    EXPECT_EQ(std::static_pointer_cast<headless::HeadlessTray>(*tray)->menus().size(), 2u);
    ASSERT_TRUE(shell->get_window("main")->popup_menu(*menu, 10, 20));
    EXPECT_EQ(shell->popups(), (std::vector<headless::Popup>{headless::Popup{"main", *menu, 10, 20}}));
    shell->inject_menu_event("quit");
    shell->inject_tray_event(TrayEvent{TrayEvent::Kind::Click, MouseButton::Left, ButtonState::Up, {}});
    EXPECT_EQ(chosen, std::vector<std::string>{"quit"});
    EXPECT_EQ(tray_events.size(), 1u);

    const Hotkey alt_period{false, true, false, "Period"};
    const Hotkey ctrl_k{true, false, false, "KeyK"};
    EXPECT_FALSE(shell->register_shortcut(alt_period));  // the facility is not added yet
    std::vector<std::pair<std::string, ShortcutState>> presses;
    ASSERT_TRUE(shell->add_global_shortcut(
        [&](AppHandle&, const Hotkey& k, ShortcutState s) { presses.emplace_back(k.code, s); }));
    EXPECT_FALSE(shell->add_global_shortcut(nullptr));
    shell->hold_elsewhere(ctrl_k);
    EXPECT_FALSE(shell->register_shortcut(ctrl_k));
    ASSERT_TRUE(shell->register_shortcut(alt_period));
    EXPECT_TRUE(shell->inject_shortcut(alt_period, ShortcutState::Pressed));
    EXPECT_TRUE(shell->inject_shortcut(alt_period, ShortcutState::Released));
    EXPECT_FALSE(shell->inject_shortcut(ctrl_k, ShortcutState::Pressed));
    ASSERT_TRUE(shell->unregister_shortcut(alt_period));
    EXPECT_FALSE(shell->inject_shortcut(alt_period, ShortcutState::Pressed));
    EXPECT_EQ(presses, (std::vector<std::pair<std::string, ShortcutState>>{{"Period", ShortcutState::Pressed},
                                                                            {"Period", ShortcutState::Released}}));
    shell->shutdown();
}

TEST(HeadlessServices, ScriptedDesktopInputs) {
    auto shell = built();
    shell->set_pointer_timeline({{0ms, {1, 1}, false}, {8ms, {5, 6}, true}, {12ms, {9, 9}, false}});
    EXPECT_EQ(*shell->cursor_position(), (PhysicalPosition{1, 1}));
    shell->sleep_for(8ms);
    EXPECT_EQ(*shell->cursor_position(), (PhysicalPosition{5, 6}));
    EXPECT_TRUE(shell->left_button_down());
    shell->sleep_for(4ms);
    EXPECT_FALSE(shell->left_button_down());
    EXPECT_EQ(shell->virtual_now(), 12ms);
    EXPECT_EQ(shell->sleeps(), (std::vector<std::chrono::milliseconds>{8ms, 4ms}));

    shell->set_clipboard_text("文本");
    shell->set_clipboard_busy(2);
    EXPECT_FALSE(shell->open_clipboard());
    EXPECT_FALSE(shell->open_clipboard());
    {
        auto session = shell->open_clipboard();
        ASSERT_TRUE(session);
        EXPECT_TRUE((*session)->has_unicode_text());
        EXPECT_EQ(shell->clipboard_opens(), 1u);
        EXPECT_EQ(shell->clipboard_closes(), 0u);
    }
    EXPECT_EQ(shell->clipboard_closes(), 1u);

    shell->push_folder_answer(std::optional<std::string>("/srv/lib"));
    shell->push_folder_answer(std::unexpected(std::string("无法读取所选文件夹路径。")));
    EXPECT_EQ(**shell->pick_folder("main", "选择保存目录"), "/srv/lib");
    EXPECT_EQ(shell->pick_folder("main", "选择安装位置").error(), "无法读取所选文件夹路径。");
    EXPECT_EQ(*shell->pick_folder("main", "x"), std::nullopt);  // nothing scripted: cancelled
    EXPECT_EQ(shell->picker_titles(), (std::vector<std::string>{"选择保存目录", "选择安装位置", "x"}));

    shell->set_reveal_result(false);
    EXPECT_FALSE(shell->reveal_in_file_manager("/srv/lib/a b\"c"));
    EXPECT_EQ(shell->reveals().size(), 1u);

    shell->asset_scope();  // present on every shell
    shell->shutdown();
}

TEST(HeadlessServices, ConcurrentCallsLeaveConsistentState) {
    auto shell = built();
    shell->set_monitors({left}, 0);
    const auto w = shell->get_window("main");
    std::atomic<bool> bad{false};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 300; ++i) {
                    if (t % 2 == 0) {
                        (void)w->maximize();
                        (void)w->unmaximize();
                    } else {
                        (void)w->set_size(WindowSize::physical(400 + t, 300 + t));
                        const auto st = shell->window_state("main");
                        // Maximised means filling the work area, and nothing else.
                        if (st.maximized != (st.outer == left.work_area && st.normal.has_value())) bad = true;
                    }
                    shell->emit("tick", "null");
                }
            });
        }
    }
    EXPECT_FALSE(bad);
    EXPECT_EQ(shell->events().size(), 1200u);
    shell->shutdown();
}

}  // namespace
}  // namespace headless_window_test
