#include "app/tray.hpp"

#include <cmath>
#include <optional>
#include <vector>

#include "app/desktop_icon_window.hpp"
#include "app/main_window.hpp"
#include "app/window_behavior.hpp"
#include "app/window_geometry.hpp"
#include "app/window_step.hpp"
#include "records/json_codec.hpp"
#include "system/input_method_guard.hpp"

namespace vantorel::app {

namespace {

// The fixed suffix of the desktop-icon item: the default shortcut, whatever the user has set.
constexpr std::string_view desktop_icon_item_suffix = "  Alt+.";

struct SizeItem {
    std::string_view word;
    std::string_view id;
    std::string_view label;
};

constexpr SizeItem size_items[] = {
    {"small", "desktop-icon-size-small", "中杯"},
    {"medium", "desktop-icon-size-medium", "大杯"},
    {"large", "desktop-icon-size-large", "超大杯"},
};

// The menu's items in their order, for the icon's stored settings (none: the icon counts as
// shown with size "small") and the English lock.
std::vector<platform::MenuItem> tray_menu_items(const std::optional<DesktopIconPosition>& stored, bool english_lock) {
    using platform::MenuItem;
    const bool icon_shown = !stored || stored->visible;
    const std::string_view size = normalize_desktop_icon_size(stored ? std::string_view(stored->size) : "small");

    std::vector<MenuItem> items;
    items.push_back(MenuItem::item("show", "显示 / 隐藏工作空间"));
    items.push_back(MenuItem::separator());
    items.push_back(MenuItem::item("account-menu", "账号菜单"));
    items.push_back(MenuItem::item("account-profile", "我的账户"));
    items.push_back(MenuItem::item("feedback", "意见反馈"));
    items.push_back(MenuItem::item("settings", "设置"));
    items.push_back(MenuItem::item("help", "帮助"));
    items.push_back(MenuItem::item("refresh-client", "刷新客户端数据"));
    items.push_back(MenuItem::item("sync-settings", "同步设置"));
    items.push_back(MenuItem::separator());
    items.push_back(MenuItem::item("toggle-english-lock", english_lock ? "暂停英文锁定" : "启用英文锁定"));
    items.push_back(MenuItem::separator());
    items.push_back(MenuItem::item("toggle-desktop-icon",
                                   std::string(icon_shown ? "隐藏图标" : "显示图标") + std::string(desktop_icon_item_suffix)));
    if (icon_shown) {
        for (const auto& item : size_items)
            items.push_back(MenuItem::check(std::string(item.id), std::string(item.label), true, size == item.word));
    }
    items.push_back(MenuItem::separator());
    items.push_back(MenuItem::item("quit", "退出软件"));
    return items;
}

// The tray's `show` item: hides a main window that is in front (always to the tray), shows it
// otherwise.
void toggle_workspace(platform::AppHandle& app) {
    const platform::WindowPtr window = app.get_window(main_window_label);
    if (!window) {
        show_main_window_or_log(app);
        return;
    }
    const auto state = read_window_visibility(*window);
    if (!state) {
        show_main_window_or_log(app);
        return;
    }
    if (!main_window_hidden_by_drag().load() && state->visible && !state->minimized) {
        save_window_geometry(*window);
        window_step(window->hide(), "hide", *window);
        show_desktop_icon_window(app);
        return;
    }
    show_main_window_or_log(app);
}

void toggle_english_lock(platform::AppHandle& app) {
    const InputMethodGuardStatus status = system::english_lock_enabled().load()
                                              ? system::pause_input_method_guard(app, system::GuardPauseOrigin::Interactive)
                                              : system::enable_input_method_guard(app);
    app.emit(system::input_method_guard_status_event, json::to_compact(status));
    refresh_tray_menu(app);
}

double raised_to_zero(double value) { return std::isnan(value) || value < 0 ? 0.0 : value; }

}  // namespace

std::expected<platform::Menu, std::string> build_tray_menu(platform::AppHandle& app) {
    const std::optional<DesktopIconPosition> stored = load_desktop_icon_position();
    const bool english_lock = system::english_lock_enabled().load();
    return app.build_menu(tray_menu_items(stored, english_lock));
}

std::expected<void, std::string> create_tray_icon(platform::AppHandle& app) {
    auto menu = build_tray_menu(app);
    if (!menu) return std::unexpected(menu.error());
    platform::TrayConfig config;
    config.id = std::string(tray_icon_id);
    config.tooltip = std::string(tray_tooltip);
    config.menu = std::move(*menu);
    config.menu_on_left_click = false;
    if (const auto* app_config = app.config(); app_config && !app_config->window_icon.rgba.empty())
        config.icon = app_config->window_icon;
    auto created = app.create_tray(std::move(config));
    if (!created) return std::unexpected(created.error());
    return {};
}

void refresh_tray_menu(platform::AppHandle& app) {
    const platform::TrayPtr tray = app.tray_by_id(tray_icon_id);
    if (!tray) return;
    auto menu = build_tray_menu(app);
    if (!menu) return;
    platform::log_failure(tray->set_menu(std::move(*menu)), "[Vantorel tray] could not replace the tray menu");
}

void set_desktop_icon_size(platform::AppHandle& app, std::string_view size) {
    const std::string normalized(normalize_desktop_icon_size(size));
    log_icon_settings_write(
        update_desktop_icon_position_file(app, [&](DesktopIconPosition& position) { position.size = normalized; }));
    if (const auto icon = app.get_window(desktop_icon_window_label)) apply_desktop_icon_size(*icon);
    refresh_tray_menu(app);
}

void toggle_desktop_icon(platform::AppHandle& app) {
    std::optional<bool> was_visible;
    log_icon_settings_write(update_desktop_icon_position_file(app, [&](DesktopIconPosition& position) {
        was_visible = position.visible;
        position.visible = !position.visible;
    }));
    if (!was_visible) was_visible = current_desktop_icon_position(app).visible;
    if (*was_visible) hide_desktop_icon_window(app);
    else sync_desktop_icon_visibility(app);
    refresh_tray_menu(app);
}

void show_main_window_and_emit_menu_action(platform::AppHandle& app, std::string_view action) {
    if (!show_main_window(app)) return;
    app.emit(native_menu_action_event, nlohmann::json(std::string(action)).dump());
}

void handle_tray_menu_event(platform::AppHandle& app, const std::string& item_id) {
    if (item_id == "show") {
        toggle_workspace(app);
    } else if (item_id == "help" || item_id == "feedback" || item_id == "settings" || item_id == "account-menu" ||
               item_id == "account-profile" || item_id == "refresh-client" || item_id == "sync-settings") {
        show_main_window_and_emit_menu_action(app, item_id);
    } else if (item_id == "toggle-english-lock") {
        toggle_english_lock(app);
    } else if (item_id == "toggle-desktop-icon") {
        toggle_desktop_icon(app);
    } else if (item_id == "desktop-icon-size-small") {
        set_desktop_icon_size(app, "small");
    } else if (item_id == "desktop-icon-size-medium") {
        set_desktop_icon_size(app, "medium");
    } else if (item_id == "desktop-icon-size-large") {
        set_desktop_icon_size(app, "large");
    } else if (item_id == "quit") {
        quit_pausing_input_method_guard(app);
    }
}

void handle_tray_icon_event(platform::AppHandle& app, const platform::TrayEvent& event) {
    using Kind = platform::TrayEvent::Kind;
    const bool left_release = event.kind == Kind::Click && event.button == platform::MouseButton::Left &&
                              event.state == platform::ButtonState::Up;
    const bool left_double = event.kind == Kind::DoubleClick && event.button == platform::MouseButton::Left;
    if (left_release || left_double) show_main_window_or_log(app);
}

std::expected<void, std::string> show_desktop_icon_context_menu(platform::AppHandle& app,
                                                                platform::Window& window, double x, double y) {
    if (window.label() != desktop_icon_window_label) return std::unexpected(std::string("桌面悬浮图标窗口不可用"));
    auto menu = build_tray_menu(app);
    if (!menu) return std::unexpected(menu.error());
    if (auto shown = window.popup_menu(*menu, raised_to_zero(x), raised_to_zero(y)); !shown) return shown;
    return {};
}

}  // namespace vantorel::app
