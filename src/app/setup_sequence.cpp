#include "app/setup_sequence.hpp"

#include <chrono>
#include <cstdio>
#include <map>
#include <system_error>
#include <utility>

#include "app/asset_protocol_scope.hpp"
#include "app/desktop_icon_shortcut.hpp"
#include "app/desktop_icon_window.hpp"
#include "app/main_window.hpp"
#include "app/tray.hpp"
#include "app/window_geometry.hpp"
#include "app/window_step.hpp"
#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/process_helpers.hpp"
#include "dcc/bridge_session.hpp"
#include "extensions/extension_processes.hpp"
#include "extensions/tool_processes.hpp"
#include "library/root/library_layout.hpp"
#include "library/root/settings_save.hpp"
#include "preview/files/image_library.hpp"
#include "preview/render_queue_start.hpp"
#include "update/native_core.hpp"

namespace vantorel::app {

namespace {

using Done = std::expected<void, std::string>;

bool path_exists(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

using base::is_file;

// Step 3: the login files of earlier versions, each deleted only when it is a file; the first
// failure stops.
Done delete_legacy_login_files(const SetupServices& services) {
    const auto credentials = services.config_dir() / "credentials";
    for (const char* name : {"login.dat", "client-token.dat"}) {
        const auto file = credentials / name;
        if (!is_file(file)) continue;
        if (auto removed = services.remove_file(file); !removed)
            return std::unexpected("无法删除旧版本地登录信息 " + file.string() + "：" + removed.error());
    }
    return {};
}

}  // namespace

SetupServices SetupServices::real() {
    SetupServices s;
    s.root_directory = [] { return base::manager_root_directory(); };
    s.config_dir = [] { return base::manager_config_dir(); };
    s.ensure_library_layout = [](const std::filesystem::path& root) { return library::ensure_library_layout_cached(root); };
    s.remove_file = [](const std::filesystem::path& file) -> Done {
        std::error_code error;
        if (!std::filesystem::remove(file, error) && error) return std::unexpected(base::error_text(error));
        return {};
    };
    s.record_data_root_pointer = [](const std::filesystem::path& root) { return library::record_data_root_pointer(root); };
    s.init_bridge_session_token = [] { return dcc::init_bridge_session_token(); };
    s.allow_data_dir = [](platform::AppHandle& app) -> Done {
        auto allowed = library::allow_manager_data_dir_for_webview(app);
        if (!allowed) return std::unexpected(allowed.error());
        return {};
    };
    s.allow_library_assets = [](platform::AppHandle& app) { return allow_library_assets_in_scope(app); };
    s.load_window_geometry = [] { return app::load_window_geometry(); };
    s.apply_default_size = [](platform::Window& window) { apply_default_main_window_size(window); };
    s.restore_position = [](platform::Window& window) { restore_main_window_position(window); };
    s.install_geometry_recorder = [](platform::AppHandle& app, const platform::WindowPtr& window,
                                     platform::NativeHandle& native) {
        return install_window_geometry_recorder(app, window, native);
    };
    s.install_main_window_handler = install_main_window_event_handler;
    s.setup_desktop_icon_window = [](platform::AppHandle& app) { app::setup_desktop_icon_window(app); };
    s.setup_global_shortcut = [](platform::AppHandle& app) { return app::setup_global_shortcut(app); };
    s.create_tray_icon = [](platform::AppHandle& app) { return app::create_tray_icon(app); };
    s.spawn_idle_render_monitor = [](AppPtr app, std::shared_ptr<IdleRenderState> state) {
        app::spawn_idle_render_monitor(std::move(app), std::move(state));
    };
    s.spawn_shutdown_plan_monitor = [](AppPtr app, std::shared_ptr<ShutdownManagerState> state) {
        app::spawn_shutdown_plan_monitor(std::move(app), std::move(state));
    };
    s.show_main_window = [](platform::AppHandle& app) { return app::show_main_window(app); };
    s.sync_desktop_icon_visibility = [](platform::AppHandle& app) { app::sync_desktop_icon_visibility(app); };
    s.spawn_startup_check = [](AppPtr app) { app::spawn_startup_check(std::move(app)); };
    // A module that cannot be loaded is reported by the first preview that needs it.
    s.load_image_module = [] { (void)preview::image_library(); };
    s.write_diagnostic = [](std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    };
    return s;
}

void install_main_window_event_handler(platform::AppHandle& app, const platform::WindowPtr& window,
                                       std::shared_ptr<WindowBehaviorState> window_behavior) {
    auto coupon_reminder_pending = std::make_shared<std::atomic<bool>>(false);
    // The window delivers its own events, so it is alive whenever the handler runs; holding it
    // weakly keeps the window and its handler from owning each other. The application owns the
    // window and so outlives it.
    std::weak_ptr<platform::Window> weak = window;
    window->on_event([app = &app, weak, behavior = std::move(window_behavior),
                      pending = std::move(coupon_reminder_pending)](const platform::WindowEvent& event) {
        if (const auto window = weak.lock()) handle_main_window_event(*app, *window, *behavior, *pending, event);
    });
}

std::expected<void, std::string> setup_desktop_app(const SetupInputs& inputs, std::shared_ptr<platform::AppHandle> app,
                                                   const SetupServices& services) {
    // 1–2. The library root; the first layout preparation only on a root without the marker and
    // without the shared native core.
    const std::filesystem::path root = services.root_directory();
    const bool has_marker = path_exists(root / "vantorel" / ".layout-v4-ready");
    const bool has_native_core = path_exists(update::shared_native_core_path(root));
    if (!has_marker && !has_native_core) {
        if (auto prepared = services.ensure_library_layout(root); !prepared) return prepared;
    }

    // 3. Legacy login files.
    if (auto deleted = delete_legacy_login_files(services); !deleted) return deleted;

    // 4–7. Data-root pointer, the layout once more, the bridge token, the data folder for the
    // asset protocol.
    if (auto recorded = services.record_data_root_pointer(root); !recorded) return recorded;
    if (auto prepared = services.ensure_library_layout(root); !prepared) return prepared;
    if (auto token = services.init_bridge_session_token(); !token) return token;
    if (auto allowed = services.allow_data_dir(*app); !allowed) return allowed;

    // 8. The rest of the asset scope, in the background; nobody waits for it.
    app->runtime().spawn_blocking(
        [app, allow = services.allow_library_assets, write = services.write_diagnostic] {
            if (auto refreshed = allow(*app); !refreshed)
                write("[Vantorel startup] refresh asset scope failed: " + refreshed.error() + "\n");
        },
        "asset scope refresh");
    // The image module takes most of a second to load; it loads in the background meanwhile.
    if (services.load_image_module) app->runtime().spawn_blocking(services.load_image_module, "image module load");

    // 9–10. The main window and its geometry.
    platform::WindowPtr main = app->get_window(main_window_label);
    if (!main) return std::unexpected(std::string("主窗口不可用"));
    const std::optional<WindowGeometry> geometry = services.load_window_geometry();
    services.apply_default_size(*main);
    services.restore_position(*main);
    if (geometry && geometry->maximized) window_step(main->maximize(), "maximize", *main);

    // 11–12. The geometry recorder on the native window.
    auto native = main->native_handle();
    if (!native) return std::unexpected(native.error());
    if (auto installed = services.install_geometry_recorder(*app, main, **native); !installed)
        return std::unexpected("无法启用 Windows 窗口位置记录：" + installed.error());

    // 13. The main window's event handler.
    services.install_main_window_handler(*app, main, inputs.window_behavior);
    native->reset();
    main.reset();

    // 14–16. Desktop icon, global shortcut, tray.
    services.setup_desktop_icon_window(*app);
    if (auto shortcut = services.setup_global_shortcut(*app); !shortcut) return shortcut;
    if (auto tray = services.create_tray_icon(*app); !tray) return tray;

    // 17–18. The watchers.
    services.spawn_idle_render_monitor(app, inputs.idle_render);
    services.spawn_shutdown_plan_monitor(app, inputs.shutdown_manager);

    // 19. First appearance.
    if (inputs.autostart) {
        if (const auto window = app->get_window(main_window_label)) window_step(window->hide(), "hide", *window);
        services.sync_desktop_icon_visibility(*app);
    } else {
        if (auto shown = services.show_main_window(*app); !shown)
            services.write_diagnostic("[Vantorel startup] show main window failed: " + shown.error() + "\n");
        services.sync_desktop_icon_visibility(*app);
        services.spawn_startup_check(app);
    }
    return {};
}

platform::SetupHook make_setup_hook(SetupInputs inputs) {
    return [inputs = std::move(inputs)](platform::AppHandle& app) {
        // A handle that does not own the application: the shell keeps it for the whole run.
        std::shared_ptr<platform::AppHandle> handle(std::shared_ptr<void>{}, &app);
        return setup_desktop_app(inputs, std::move(handle));
    };
}

ExitServices ExitServices::real() {
    ExitServices s;
    s.end_tool_extension_tree = [](const platform::TrackedProcess& process) {
        extensions::end_process_tree_by_pid(process);
    };
    s.end_cli_task_tree = [](const platform::TrackedProcess& process) { base::kill_process_tree(process); };
    s.stop_render_run = [] { preview::stop_render_run_at_exit(std::chrono::seconds(20)); };
    return s;
}

namespace {

// Moves every entry out of the map under its lock; nothing when the lock is poisoned.
extensions::TrackedProcesses drain(Guarded<extensions::TrackedProcesses>& map) {
    extensions::TrackedProcesses taken;
    auto lock = map.lock();
    if (!lock) return taken;
    taken.swap(**lock);
    return taken;
}

}  // namespace

void handle_run_event(platform::AppHandle&, const platform::RunEvent& event, const ExitServices& services) {
    if (event.kind != platform::RunEvent::Kind::Exit) return;
    if (services.stop_render_run) services.stop_render_run();
    // Each map is locked only while its entries are moved out; the processes are ended after.
    for (const auto& [id, process] : drain(extensions::tool_extension_processes())) services.end_tool_extension_tree(process);
    for (const auto& [id, process] : drain(extensions::cli_tool_task_processes())) services.end_cli_task_tree(process);
}

}  // namespace vantorel::app
