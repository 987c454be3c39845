// The application: everything between the program entry and the end of the window event loop,
// and what the running instance does when the program is started again.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/setup_sequence.hpp"
#include "platform/shell.hpp"
#include "platform/shell_builder.hpp"
#include "platform/shell_runner.hpp"
#include "platform/shutdown_scheduler.hpp"
#include "records/account_records.hpp"

namespace vantorel::app {

// The configuration thread's stack.
inline constexpr std::size_t config_thread_stack_bytes = 8'388'608;
inline constexpr std::string_view comfyui_download_link_event = "comfyui-download-link";

// True when some argument is exactly "--autostart".
bool has_autostart_argument(const std::vector<std::string>& args);

// The first valid ComfyUI download link among the arguments, or none.
std::optional<ComfyUiDownloadDeepLink> parse_comfyui_download_deep_link(std::vector<std::string> args);

// The single-instance callback on the running instance (main thread): a link among the second
// start's arguments replaces the pending one, the main window is shown and every window receives
// `comfyui-download-link`; in every case the main window is shown. Failures are ignored; the
// working folder is not used.
void handle_second_instance(platform::AppHandle& app, std::vector<std::string> args, std::string cwd);

// What the start is made of; the program's own are `real()`, tests replace any of them.
struct DesktopAppServices {
    using RunShell = std::function<std::expected<int, std::string>(platform::ShellBuilder, const platform::AppConfig&,
                                                                   platform::ShellLaunch, platform::RunEventHandler)>;

    std::function<void()> compute_default_drag_image;
    std::function<void()> tidy_legacy_auto_start;
    // The program's arguments, the program path first, and its working folder.
    std::function<std::vector<std::string>()> arguments;
    std::function<std::string()> working_folder;
    std::function<platform::SetupHook(SetupInputs)> make_setup_hook;
    std::function<std::expected<platform::InvokeHandler, std::string>()> invoke_handler;
    std::function<platform::RunEventHandler()> run_event_handler;
    // Runs on the configuration thread.
    std::function<platform::AppConfig()> create_config;
    std::function<platform::PageSource()> pages;
    // Builds the application and runs its loop: the exit code, or the build's failure.
    RunShell run_shell;
    // Whole lines, line feed included, to the standard error stream.
    std::function<void(std::string_view)> write_diagnostic;
    std::size_t config_thread_stack = config_thread_stack_bytes;
    // The system's delayed shutdown behind the shutdown plans; unset keeps the recording one.
    std::function<std::shared_ptr<platform::ShutdownScheduler>()> shutdown_scheduler;

    static DesktopAppServices real();
};

// The start sequence; the exit code the process ends with (101 when the configuration thread
// cannot be created or fails, or when the build or the setup hook fails).
int run_desktop_app(const DesktopAppServices& services);
int run_desktop_app();

}  // namespace vantorel::app
