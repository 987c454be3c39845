#include "app/desktop_app.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "app/all_commands.hpp"
#include "app/app_config.hpp"
#include "app/auto_start.hpp"
#include "dcc/drag_image_icon.hpp"
#include "app/frontend_assets.hpp"
#include "app/main_window.hpp"
#include "app/tray.hpp"
#include "app/window_behavior.hpp"
#include "comfyui/download_deep_link.hpp"
#include "comfyui/runtime_state.hpp"
#include "commands/dispatcher.hpp"
#include "platform/headless/headless_shell.hpp"
#include "platform/process_info.hpp"
#include "records/json_codec.hpp"

namespace vantorel::app {

namespace {

// What the configuration thread hands back: the configuration, or the text of the fault that
// ended it.
struct ConfigJob {
    const std::function<platform::AppConfig()>* create = nullptr;
    std::optional<platform::AppConfig> config;
    std::string fault;
};

void* config_thread_body(void* raw) {
    auto* job = static_cast<ConfigJob*>(raw);
    try {
        job->config = (*job->create)();
    } catch (const std::exception& e) {
        job->fault = e.what();
    } catch (...) {
        job->fault = "unknown fault";
    }
    return nullptr;
}

// Creates the configuration on a thread with the given stack and waits for it. The error is the
// line to write before ending with 101.
std::expected<platform::AppConfig, std::string> create_config_on_thread(const std::function<platform::AppConfig()>& create,
                                                                        std::size_t stack_bytes) {
    ConfigJob job;
    job.create = &create;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return std::unexpected("unable to create thread with 8MiB stack\n");
    pthread_t thread;
    const bool started = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
                         pthread_create(&thread, &attr, &config_thread_body, &job) == 0;
    pthread_attr_destroy(&attr);
    if (!started) return std::unexpected("unable to create thread with 8MiB stack\n");
    pthread_join(thread, nullptr);
    if (!job.config) {
        std::string line = "[Vantorel startup] creating the application configuration failed: " + job.fault;
        std::ranges::replace(line, '\n', ' ');
        return std::unexpected(line + "\n");
    }
    return std::move(*job.config);
}

void write_stderr(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Without an installed window shell the application is assembled on the headless one, which ends
// once it is built.
std::expected<int, std::string> run_headless(platform::ShellBuilder builder, const platform::AppConfig& config,
                                             platform::ShellLaunch launch, platform::RunEventHandler) {
    auto shell = platform::headless::HeadlessShell::build(std::move(builder), config, std::move(launch.start));
    if (!shell) return std::unexpected(shell.error());
    (*shell)->shutdown();
    return 0;
}

}  // namespace

bool has_autostart_argument(const std::vector<std::string>& args) {
    return std::ranges::find(args, "--autostart") != args.end();
}

std::optional<ComfyUiDownloadDeepLink> parse_comfyui_download_deep_link(std::vector<std::string> args) {
    return comfyui::parse_download_deep_link(args);
}

void handle_second_instance(platform::AppHandle& app, std::vector<std::string> args, std::string /*cwd*/) {
    if (const auto link = parse_comfyui_download_deep_link(std::move(args))) {
        if (const auto state = app.states().get<ComfyUiDownloadDeepLinkState>()) {
            // A poisoned lock leaves the pending link as it is.
            if (auto pending = state->link.lock()) **pending = *link;
        }
        show_main_window_or_log(app);
        app.emit(comfyui_download_link_event, json::to_compact(*link));
    }
    show_main_window_or_log(app);
}

DesktopAppServices DesktopAppServices::real() {
    DesktopAppServices s;
    s.compute_default_drag_image = [] { dcc::drag_image_icon(); };  // decoded once here, not at the first drag
    s.tidy_legacy_auto_start = [] {
        platform::XdgAutostartRunKeys run_keys;
        app::tidy_legacy_auto_start(run_keys);
    };
    s.arguments = [] { return platform::process_arguments(); };
    s.working_folder = [] {
        std::error_code ec;
        return std::filesystem::current_path(ec).string();
    };
    s.make_setup_hook = [](SetupInputs inputs) { return app::make_setup_hook(std::move(inputs)); };
    s.invoke_handler = []() -> std::expected<platform::InvokeHandler, std::string> {
        auto dispatcher = build_desktop_dispatcher();
        if (!dispatcher) return std::unexpected(dispatcher.error());
        return commands::make_invoke_handler(std::move(*dispatcher));
    };
    s.run_event_handler = [] {
        return platform::RunEventHandler(
            [](platform::AppHandle& app, const platform::RunEvent& event) { handle_run_event(app, event); });
    };
    s.create_config = [] { return create_app_config(embedded_frontend_files()); };
    s.pages = [] {
        return platform::PageSource([](std::string_view path) -> std::expected<platform::PageFile, std::string> {
            auto file = read_frontend_file(embedded_frontend_files(), path);
            if (!file) return std::unexpected(file.error());
            return platform::PageFile{std::move(file->media_type), std::move(file->bytes)};
        });
    };
    const auto runner = platform::installed_shell_runner();
    if (runner != nullptr) s.run_shell = runner;
    else s.run_shell = run_headless;
    s.write_diagnostic = write_stderr;
    // Only the desktop program shuts the machine down (and not under a test run: the scheduler
    // refuses while VANTOREL_TEST_RUN is set).
    s.shutdown_scheduler = [] { return std::make_shared<platform::SystemShutdownScheduler>(); };
    return s;
}

int run_desktop_app(const DesktopAppServices& services) {
    const auto build_failed = [&](std::string_view cause) {
        services.write_diagnostic("error while building Vantorel desktop: " + std::string(cause) + "\n");
        return 101;
    };

    // 1. The default drag image, before any window exists.
    services.compute_default_drag_image();
    // 2. Older auto-start values.
    services.tidy_legacy_auto_start();
    // 3. The states shared with the setup hook.
    auto window_behavior = std::make_shared<WindowBehaviorState>();
    auto idle_render = std::make_shared<IdleRenderState>();
    auto shutdown_manager = std::make_shared<ShutdownManagerState>();
    if (services.shutdown_scheduler) shutdown_manager->scheduler = services.shutdown_scheduler();
    // 4–5. This start's arguments.
    std::vector<std::string> args = services.arguments();
    const bool autostart = has_autostart_argument(args);
    auto link = parse_comfyui_download_deep_link(args);

    // 6. The builder with the single-instance guard.
    platform::ShellBuilder builder;
    builder.single_instance(&handle_second_instance);
    // 7. The managed states, in their order.
    for (auto added : {builder.manage(window_behavior),
                       builder.manage(std::make_shared<StartupVisibilityState>(StartupVisibilityState{!autostart})),
                       builder.manage(idle_render), builder.manage(shutdown_manager),
                       builder.manage(std::make_shared<ComfyUiDownloadDeepLinkState>(std::move(link))),
                       builder.manage(std::make_shared<comfyui::ComfyUiRuntimeState>())}) {
        if (!added) return build_failed(added.error());
    }
    // 8. Setup hook, menu handler, tray handler, dispatcher.
    builder.setup(services.make_setup_hook(SetupInputs{window_behavior, idle_render, shutdown_manager, autostart}));
    builder.on_menu_event(&handle_tray_menu_event);
    builder.on_tray_event(&handle_tray_icon_event);
    auto invoke = services.invoke_handler();
    if (!invoke) return build_failed(invoke.error());
    builder.invoke_handler(std::move(*invoke));

    // 9. The configuration, on a thread of its own with an 8 MiB stack.
    auto config = create_config_on_thread(services.create_config, services.config_thread_stack);
    if (!config) {
        services.write_diagnostic(config.error());
        return 101;
    }

    // 10–11. Build and run; a failing setup hook fails the build.
    platform::ShellLaunch launch;
    launch.automation = std::ranges::find(args, "--automation") != args.end();
    launch.start.args = std::move(args);
    launch.start.cwd = services.working_folder();
    launch.pages = services.pages();
    const auto code = services.run_shell(std::move(builder), *config, std::move(launch), services.run_event_handler());
    if (!code) return build_failed(code.error());
    return *code;
}

int run_desktop_app() { return run_desktop_app(DesktopAppServices::real()); }

}  // namespace vantorel::app
