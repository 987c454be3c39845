// The application's setup hook and its run-event handler.
//
// `setup_desktop_app` runs once on the main thread, after the windows exist and before the event
// loop: it brings the library folders, the legacy login files, the bridge token and the asset
// protocol into order, prepares the main window, the desktop icon, the global shortcut and the
// tray, starts the watchers and shows or hides the main window. Most steps end the start when they
// fail. Every service it calls is reached through SetupServices, so that tests can replace any of
// them.
//
// `handle_run_event` ends, at the application's exit, every process tree that tool extensions and
// command-line tool tasks started.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/background_monitors.hpp"
#include "app/window_behavior.hpp"
#include "platform/shell.hpp"
#include "platform/shell_builder.hpp"
#include "platform/tracked_process.hpp"
#include "records/settings_records.hpp"

namespace vantorel::app {

// What the setup hook captures when it is installed.
struct SetupInputs {
    std::shared_ptr<WindowBehaviorState> window_behavior;
    std::shared_ptr<IdleRenderState> idle_render;
    std::shared_ptr<ShutdownManagerState> shutdown_manager;
    bool autostart = false;
};

struct SetupServices {
    using Done = std::expected<void, std::string>;
    using AppPtr = std::shared_ptr<platform::AppHandle>;

    std::function<std::filesystem::path()> root_directory;
    std::function<std::filesystem::path()> config_dir;
    std::function<Done(const std::filesystem::path& root)> ensure_library_layout;
    // Deletes one file; the system's error text on failure.
    std::function<Done(const std::filesystem::path& file)> remove_file;
    std::function<Done(const std::filesystem::path& root)> record_data_root_pointer;
    std::function<Done()> init_bridge_session_token;
    std::function<Done(platform::AppHandle&)> allow_data_dir;
    std::function<Done(platform::AppHandle&)> allow_library_assets;
    std::function<std::optional<WindowGeometry>()> load_window_geometry;
    std::function<void(platform::Window&)> apply_default_size;
    std::function<void(platform::Window&)> restore_position;
    std::function<Done(platform::AppHandle&, const platform::WindowPtr&, platform::NativeHandle&)>
        install_geometry_recorder;
    std::function<void(platform::AppHandle&, const platform::WindowPtr&, std::shared_ptr<WindowBehaviorState>)>
        install_main_window_handler;
    std::function<void(platform::AppHandle&)> setup_desktop_icon_window;
    std::function<Done(platform::AppHandle&)> setup_global_shortcut;
    std::function<Done(platform::AppHandle&)> create_tray_icon;
    std::function<void(AppPtr, std::shared_ptr<IdleRenderState>)> spawn_idle_render_monitor;
    std::function<void(AppPtr, std::shared_ptr<ShutdownManagerState>)> spawn_shutdown_plan_monitor;
    std::function<Done(platform::AppHandle&)> show_main_window;
    std::function<void(platform::AppHandle&)> sync_desktop_icon_visibility;
    std::function<void(AppPtr)> spawn_startup_check;
    // Loads the image module (OpenImageIO and its libraries), so that the first preview of a
    // format only the module reads does not wait for it; empty: nothing is loaded ahead.
    std::function<void()> load_image_module;
    // Writes a diagnostic (whole lines, line feed included) to the standard error stream.
    std::function<void(std::string_view)> write_diagnostic;

    // The program's own services.
    static SetupServices real();
};

// Installs the main window's event handler: it keeps the main window, the behaviour state and a
// coupon-reminder flag of its own (false at first) between events.
void install_main_window_event_handler(platform::AppHandle& app, const platform::WindowPtr& window,
                                       std::shared_ptr<WindowBehaviorState> window_behavior);

// The setup sequence; success or the text that ends the start.
std::expected<void, std::string> setup_desktop_app(const SetupInputs& inputs, std::shared_ptr<platform::AppHandle> app,
                                                   const SetupServices& services = SetupServices::real());

// The hook for the shell's builder. The application handle the shell passes lives as long as the
// application, which outlives everything the setup starts.
platform::SetupHook make_setup_hook(SetupInputs inputs);

// How the exit ends the recorded processes; both default to ending the whole tree while the
// process is still running.
struct ExitServices {
    std::function<void(const platform::TrackedProcess&)> end_tool_extension_tree;
    std::function<void(const platform::TrackedProcess&)> end_cli_task_tree;
    // Stops a running render and waits for it (preview::stop_render_run_at_exit).
    std::function<void()> stop_render_run;

    static ExitServices real();
};

// The run-event callback: on the exit event, stops a running render (its Blender or 3ds Max
// process tree ended, its item back to "pending"), then ends every recorded tool-extension
// process tree and every command-line tool task's tree; every other event is ignored.
void handle_run_event(platform::AppHandle& app, const platform::RunEvent& event,
                      const ExitServices& services = ExitServices::real());

}  // namespace vantorel::app
