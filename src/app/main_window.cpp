#include "app/main_window.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/app_identity.hpp"
#include "app/desktop_icon_window.hpp"
#include "app/single_screen_flag.hpp"
#include "app/startup_check.hpp"
#include "app/window_behavior.hpp"
#include "app/window_geometry.hpp"
#include "app/window_step.hpp"
#include "base/file_utils.hpp"
#include "platform/unicode_text.hpp"
#include "system/input_method_guard.hpp"

namespace vantorel::app {

namespace {

std::string visibility_failure(const WindowVisibility& state) {
    return fmt::format("主窗口显示失败：visible={}, minimized={}", state.visible, state.minimized);
}

bool usable_folder_text(const char* value) {
    if (value == nullptr) return false;
    const std::string_view text(value);
    return !text.empty() && text.front() == '/' && platform::is_valid_utf8(text);
}

std::optional<std::filesystem::path> password_entry_home() {
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        usable_folder_text(found->pw_dir)) {
        return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
}

template <class T>
std::string optional_pair(const platform::ShellResult<T>& value) {
    if (!value) return "None";
    if constexpr (std::is_same_v<T, platform::PhysicalPosition>) return fmt::format("Some({}, {})", value->x, value->y);
    else return fmt::format("Some({}, {})", value->width, value->height);
}

}  // namespace

std::expected<WindowVisibility, std::string> read_window_visibility(const platform::Window& window) {
    auto native = window.native_handle();
    if (!native) return std::unexpected(native.error());
    return WindowVisibility{(*native)->is_visible(), (*native)->is_minimized()};
}

std::string running_application_identifier(const platform::AppHandle& app) {
    if (const auto* config = app.config()) return config->identifier;
    return std::string(application_identifier());
}

bool is_devtest_application(const platform::AppHandle& app) {
    return is_devtest_identifier(running_application_identifier(app));
}

void show_main_window_or_log(platform::AppHandle& app) {
    platform::log_failure(show_main_window(app), "[Vantorel window] could not show the main window");
}

void quit_pausing_input_method_guard(platform::AppHandle& app) {
    // The status it answers is for the settings page; nobody reads it on the way out.
    (void)system::pause_input_method_guard(app, system::GuardPauseOrigin::Automatic);
    app.exit(0);
}

std::expected<void, std::string> show_main_window(platform::AppHandle& app) {
    // 1. A missing main window is a broken run: start over.
    const platform::WindowPtr window = app.get_window(main_window_label);
    if (!window) {
        app.restart();
        return {};
    }

    // 2. Whether the window comes back from away; unknown counts as not away.
    const auto before = read_window_visibility(*window);
    const bool was_away = before && (!before->visible || before->minimized);

    // 3–4. A maximised window keeps its place; so does a window in single-screen mode.
    const bool maximized = window->is_maximized().value_or(false);
    if (!maximized && !single_screen_mode_active().load()) {
        apply_default_main_window_size(*window);
        if (is_devtest_application(app)) window_step(window->center(), "center", *window);
        else restore_main_window_position(*window);
    }

    // 5–8. Show, unminimise, then raise and activate natively.
    log_startup_window_state(app, "before-show", *window);
    if (auto shown = window->show(); !shown) return shown;
    if (auto restored = window->unminimize(); !restored) return restored;
    if (auto native = window->native_handle()) (*native)->raise_and_activate();

    // 9–11.
    main_window_hidden_by_drag().store(false);
    sync_desktop_icon_visibility(app);
    if (auto focused = window->set_focus(); !focused) return focused;
    log_startup_window_state(app, "after-show", *window);

    // 13. The window must really be on screen now.
    const auto after = read_window_visibility(*window);
    if (!after) return std::unexpected(after.error());
    if (!after->visible || after->minimized) return std::unexpected(visibility_failure(*after));
    if (was_away) app.emit(coupon_reminder_event, "null");
    return {};
}

std::expected<void, std::string> hide_main_window(platform::AppHandle& app, platform::Window& window, bool to_tray) {
    main_window_hidden_by_drag().store(false);
    save_window_geometry(window);
    show_desktop_icon_window(app);
    return to_tray ? window.hide() : window.minimize();
}

platform::WindowSize default_main_window_size(const std::optional<platform::Monitor>& monitor) {
    if (!monitor) return platform::WindowSize::logical(1200, 720);
    const double scale = std::max(monitor->scale, 0.5);
    // std::round rounds half away from zero.
    const double width = std::round(std::clamp(monitor->work_area.width / scale - 24.0, 640.0, 1200.0));
    const double height = std::round(std::clamp(monitor->work_area.height / scale - 24.0, 520.0, 720.0));
    return platform::WindowSize::logical(width, height);
}

void apply_default_main_window_size(platform::Window& window) {
    window_step(window.set_resizable(false), "set_resizable", window);
    std::optional<platform::Monitor> monitor = window.current_monitor().value_or(std::nullopt);
    if (!monitor) monitor = window.primary_monitor().value_or(std::nullopt);
    window_step(window.set_size(default_main_window_size(monitor)), "set_size", window);
}

std::expected<void, std::string> minimize_main_window(platform::AppHandle& app, platform::Window& window,
                                                      WindowBehaviorState& behavior) {
    const bool to_tray = behavior.read().minimize_to_tray;
    return hide_main_window(app, window, to_tray);
}

std::expected<void, std::string> apply_main_window_close_rule(platform::AppHandle& app, platform::Window& window,
                                                              WindowBehaviorState& behavior,
                                                              const platform::WindowEvent* close_request) {
    if (!close_request) main_window_hidden_by_drag().store(false);
    // The lock is held only for the read; a poisoned one reads as all flags on.
    const bool to_tray = behavior.read().close_to_tray;
    if (close_request) close_request->prevent_close();
    if (!to_tray) {
        quit_pausing_input_method_guard(app);
        return {};
    }
    save_window_geometry(window);
    show_desktop_icon_window(app);
    auto hidden = window.hide();
    if (close_request) return {};
    return hidden;
}

void handle_main_window_event(platform::AppHandle& app, platform::Window& window, WindowBehaviorState& behavior,
                              std::atomic<bool>& coupon_reminder_pending, const platform::WindowEvent& event) {
    using Kind = platform::WindowEvent::Kind;
    switch (event.kind) {
    case Kind::Resized:
        if ((event.size.width == 0 && event.size.height == 0) || window.is_minimized().value_or(false))
            coupon_reminder_pending.store(true);
        break;
    case Kind::Focused:
        if (!event.focused) break;
        sync_desktop_icon_visibility(app);
        if (coupon_reminder_pending.exchange(false)) app.emit(coupon_reminder_event, "null");
        break;
    case Kind::CloseRequested:
        platform::log_failure(apply_main_window_close_rule(app, window, behavior, &event),
                              "[Vantorel window] close request of window {}", window.label());
        break;
    default: break;
    }
}

std::optional<std::filesystem::path> startup_window_log_folder(std::string_view identifier) {
    std::optional<std::filesystem::path> state_home;
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); usable_folder_text(xdg)) {
        state_home = std::filesystem::path(xdg);
    } else if (const char* home = std::getenv("HOME"); usable_folder_text(home)) {
        state_home = std::filesystem::path(home) / ".local" / "state";
    } else if (auto passwd_home = password_entry_home()) {
        state_home = *passwd_home / ".local" / "state";
    }
    if (!state_home || identifier.empty()) return std::nullopt;
    return *state_home / std::string(identifier);
}

void log_startup_window_state(platform::AppHandle& app, std::string_view stage, const platform::Window& window) {
    const std::string identifier = running_application_identifier(app);
    if (!is_devtest_identifier(identifier)) return;
    try {
        const auto folder = startup_window_log_folder(identifier);
        if (!folder) return;
        std::error_code error;
        std::filesystem::create_directories(*folder, error);
        if (error) return;

        const bool visible = window.is_visible().value_or(false);
        const bool minimized = window.is_minimized().value_or(false);
        const auto position = window.outer_position();
        const auto size = window.outer_size();
        std::string native_part;
        if (const auto native = window.native_handle()) {
            native_part = fmt::format("native_visible={} native_minimized={}", (*native)->is_visible(),
                                      (*native)->is_minimized());
        } else {
            native_part = "native_handle=unavailable";
        }
        const std::string line =
            fmt::format("{} pid={} stage={} visible={} minimized={} position={} size={} {}\n", base::unix_time_seconds(),
                        ::getpid(), stage, visible, minimized, optional_pair(position), optional_pair(size),
                        native_part);
        std::ofstream out(*folder / "startup-window.log", std::ios::binary | std::ios::app);
        out << line;
    } catch (...) {
        // The log never fails its caller.
    }
}

void spawn_startup_check(std::shared_ptr<platform::AppHandle> app) {
    // A thread that cannot be started leaves the window as it is.
    auto& runtime = app->runtime();
    (void)runtime.spawn_thread("startup visibility check", [app = std::move(app)](std::stop_token) mutable {
        app::startup_visibility_check(std::move(app));
    });
}

}  // namespace vantorel::app
