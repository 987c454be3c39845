#include "app/desktop_app.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_config.hpp"
#include "app/background_monitors.hpp"
#include "app/frontend_assets.hpp"
#include "app/managed_states.hpp"
#include "app/window_behavior.hpp"
#include "app/window_commands.hpp"
#include "comfyui/download_deep_link.hpp"
#include "comfyui/runtime_state.hpp"
#include "platform/headless/headless_shell.hpp"

namespace vantorel {
namespace {

using platform::headless::EmittedEvent;
using platform::headless::HeadlessShell;

const std::string desktop_program = "/usr/bin/vantorel_desktop";
const std::string link_arg = "vantorel://comfyui/download?slug=flux-dev&resourceId=12345";
const ComfyUiDownloadDeepLink link{"12345", "flux-dev"};

// run_desktop_app on the headless shell, with every effect written to one log.
class DesktopStart {
public:
    explicit DesktopStart(std::vector<std::string> args, bool exit_in_setup = true) {
        s.compute_default_drag_image = [this] { note("drag image"); };
        s.tidy_legacy_auto_start = [this] { note("tidy auto start"); };
        s.arguments = [this, args] {
            note("arguments");
            return args;
        };
        s.working_folder = [] { return std::string("/tmp"); };
        s.make_setup_hook = [this, exit_in_setup](app::SetupInputs in) {
            inputs = in;
            return platform::SetupHook([this, exit_in_setup](platform::AppHandle& a) -> platform::ShellResult<> {
                note("setup");
                if (setup_error) return std::unexpected(*setup_error);
                if (exit_in_setup) a.exit(0);
                return {};
            });
        };
        s.invoke_handler = [] { return platform::InvokeHandler([](platform::Invocation) { return false; }); };
        s.run_event_handler = [this] {
            return platform::RunEventHandler([this](platform::AppHandle&, const platform::RunEvent&) { note("exit event"); });
        };
        s.create_config = [this] {
            note("config");
            pthread_attr_t attr;
            if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                pthread_attr_getstacksize(&attr, &config_stack);
                pthread_attr_destroy(&attr);
            }
            config_on_main_thread = ::gettid() == ::getpid();
            if (config_fault) throw std::runtime_error("the asset table is damaged");
            auto config = app::create_app_config(app::embedded_frontend_files());
            config.identifier = "app.vantorel.desktop-app-test";
            return config;
        };
        s.pages = [] { return platform::PageSource(); };
        s.run_shell = [this](platform::ShellBuilder builder, const platform::AppConfig& config, platform::ShellLaunch launch,
                             platform::RunEventHandler on_event) -> std::expected<int, std::string> {
            if (build_error) return std::unexpected(*build_error);
            auto built = HeadlessShell::build(std::move(builder), config, std::move(launch.start));
            if (!built) return std::unexpected(built.error());
            note("built");
            {
                std::lock_guard lock(mutex);
                shell = *built;
            }
            built_promise.set_value();
            const int code = (*built)->run(std::move(on_event));
            (*built)->shutdown();
            return code;
        };
        s.write_diagnostic = [this](std::string_view text) { diagnostics += text; };
    }

    void note(std::string what) {
        std::lock_guard lock(mutex);
        log.push_back(std::move(what));
    }

    app::DesktopAppServices s;
    std::mutex mutex;
    std::vector<std::string> log;
    std::string diagnostics;
    app::SetupInputs inputs;
    std::size_t config_stack = 0;
    bool config_on_main_thread = true;
    bool config_fault = false;
    std::optional<std::string> build_error, setup_error;
    std::shared_ptr<HeadlessShell> shell;
    std::promise<void> built_promise;
};

std::vector<EmittedEvent> link_events(const HeadlessShell& shell) {
    std::vector<EmittedEvent> out;
    for (const auto& event : shell.events()) {
        if (event.name == app::comfyui_download_link_event) out.push_back(event);
    }
    return out;
}

TEST(DesktopApp, StartsInOrderRegistersTheStatesInOrderAndCreatesTheConfigurationOnAn8MiBStack) {
    DesktopStart start({desktop_program, link_arg});
    EXPECT_EQ(app::run_desktop_app(start.s), 0);
    EXPECT_EQ(start.log, (std::vector<std::string>{"drag image", "tidy auto start", "arguments", "config", "setup",
                                                   "built", "exit event"}));
    EXPECT_EQ(start.config_stack, app::config_thread_stack_bytes);
    EXPECT_FALSE(start.config_on_main_thread);
    EXPECT_EQ(start.diagnostics, "");
    ASSERT_TRUE(start.shell);
    EXPECT_EQ(start.shell->managed_order(),
              (std::vector<std::type_index>{typeid(app::WindowBehaviorState), typeid(app::StartupVisibilityState),
                                            typeid(preview::IdleRenderState), typeid(system::ShutdownManagerState),
                                            typeid(app::ComfyUiDownloadDeepLinkState),
                                            typeid(comfyui::ComfyUiRuntimeState)}));
    // The setup hook shares the three states the builder got.
    auto& states = start.shell->states();
    EXPECT_EQ(states.get<app::WindowBehaviorState>(), start.inputs.window_behavior);
    EXPECT_EQ(states.get<preview::IdleRenderState>(), start.inputs.idle_render);
    EXPECT_EQ(states.get<system::ShutdownManagerState>(), start.inputs.shutdown_manager);
    EXPECT_FALSE(start.inputs.idle_render->enabled.load());
    EXPECT_FALSE(start.inputs.autostart);

    // The link of the first start waits in the state: no event, taken once.
    EXPECT_TRUE(link_events(*start.shell).empty());
    auto pending = states.get<app::ComfyUiDownloadDeepLinkState>();
    EXPECT_EQ(app::take_comfyui_download_deep_link(*pending), link);
    EXPECT_EQ(app::take_comfyui_download_deep_link(*pending), std::nullopt);
}

TEST(DesktopApp, OnlyTheExactAutostartArgumentHidesTheStart) {
    const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
        {{desktop_program, "--autostart"}, false},
        {{desktop_program, link_arg, "--autostart", "x"}, false},
        {{desktop_program, "--Autostart"}, true},
        {{desktop_program, "--autostart=1"}, true},
        {{desktop_program, "--autostart "}, true},
        {{desktop_program}, true},
    };
    for (const auto& [args, visible] : cases) {
        SCOPED_TRACE(args.back());
        DesktopStart start(args);
        ASSERT_EQ(app::run_desktop_app(start.s), 0);
        EXPECT_EQ(start.shell->states().get<app::StartupVisibilityState>()->visible, visible);
        EXPECT_EQ(start.inputs.autostart, !visible);
    }
}

TEST(DesktopApp, FailuresOfTheBuildAndTheSetupHookEndTheStartWithTheBuildReport) {
    DesktopStart build({desktop_program});
    build.build_error = "no display";
    EXPECT_EQ(app::run_desktop_app(build.s), 101);
    EXPECT_EQ(build.diagnostics, "error while building Vantorel desktop: no display\n");

    DesktopStart setup({desktop_program});
    setup.setup_error = "主窗口不可用";
    EXPECT_EQ(app::run_desktop_app(setup.s), 101);
    EXPECT_EQ(setup.diagnostics, "error while building Vantorel desktop: 主窗口不可用\n");
    EXPECT_EQ(std::ranges::count(setup.log, "exit event"), 0);

    DesktopStart no_thread({desktop_program});
    no_thread.s.config_thread_stack = static_cast<std::size_t>(1) << 62;
    EXPECT_EQ(app::run_desktop_app(no_thread.s), 101);
    EXPECT_EQ(no_thread.diagnostics, "unable to create thread with 8MiB stack\n");
    EXPECT_EQ(std::ranges::count(no_thread.log, "config"), 0);
}

TEST(DesktopAppDeathTest, AFaultInTheConfigurationThreadEndsTheProcessWith101AndOneLine) {
    EXPECT_EXIT(
        {
            DesktopStart start({desktop_program});
            start.config_fault = true;
            start.s.write_diagnostic = [](std::string_view text) {
                std::fwrite(text.data(), 1, text.size(), stderr);
                std::fflush(stderr);
            };
            std::exit(app::run_desktop_app(start.s));
        },
        ::testing::ExitedWithCode(101), "^\\[Vantorel startup\\] creating the application configuration failed: the asset "
                                        "table is damaged\n$");
}

TEST(DesktopApp, SecondStartHandsItsLinkToTheRunningInstance) {
    const ComfyUiDownloadDeepLink earlier{"old_1", "old-slug"};
    const std::string payload = R"({"resourceId":"12345","resourceSlug":"flux-dev"})";
    const std::string other_link = "vantorel://comfyui/download?slug=second&resourceId=2";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool poisoned = false;
        std::vector<std::string> failures;  // injected shell failures
        std::optional<ComfyUiDownloadDeepLink> pending_after;
        bool emits;
    };
    const std::vector<Case> cases = {
        {"no link", {desktop_program, "--autostart"}, false, {}, earlier, false},
        {"link", {desktop_program, link_arg}, false, {}, link, true},
        {"poisoned state", {desktop_program, link_arg}, true, {}, earlier, true},
        {"id of 129", {desktop_program, "vantorel://comfyui/download?slug=a&resourceId=" + std::string(129, '1')}, false, {},
         earlier, false},
        {"dotted slug", {desktop_program, "vantorel://comfyui/download?slug=a.b&resourceId=1"}, false, {}, earlier, false},
        {"two links", {desktop_program, link_arg, other_link}, false, {}, link, true},
        {"show and emit fail", {desktop_program, link_arg}, false, {"main.show", "emit"}, link, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto shell = HeadlessShell::create(1);
        app::manage_application_states(shell->states(), false, earlier);
        auto state = shell->states().get<app::ComfyUiDownloadDeepLinkState>();
        if (c.poisoned) state->link.poison_for_test();
        for (const auto& key : c.failures) shell->inject_failure(key, "refused");
        std::vector<std::size_t> operations_at_event;
        shell->set_event_listener([&](const EmittedEvent& event) {
            if (event.name == app::comfyui_download_link_event) operations_at_event.push_back(shell->window_operations().size());
        });

        app::handle_second_instance(*shell, c.args, "/somewhere");

        EXPECT_EQ(*state->link.lock_ignoring_poison(), c.pending_after);
        const auto operations = shell->window_operations();
        const auto shows = std::ranges::count(operations, "main.show");
        if (c.emits) {
            if (c.failures.empty()) {
                EXPECT_EQ(link_events(*shell), (std::vector<EmittedEvent>{{"comfyui-download-link", payload}}));
                ASSERT_EQ(operations_at_event.size(), 1u);
                // Shown before the event and again after it.
                EXPECT_GT(operations_at_event[0], 0u);
                EXPECT_GT(operations.size(), operations_at_event[0]);
            }
            if (c.failures.empty()) {
                EXPECT_EQ(shows, 2);
            }
        } else {
            EXPECT_TRUE(link_events(*shell).empty());
            EXPECT_EQ(shows, 1);
        }
        if (c.failures.empty()) {
            EXPECT_TRUE(shell->window_state("main").visible);
        }
        shell->set_event_listener(nullptr);
        shell->shutdown();
    }
}

TEST(DesktopApp, ASecondRunForwardsToTheRunningInstanceAndEndsWithZero) {
    DesktopStart first({desktop_program}, /*exit_in_setup=*/false);
    auto built = first.built_promise.get_future();
    std::thread running([&] { EXPECT_EQ(app::run_desktop_app(first.s), 0); });
    built.wait();

    DesktopStart second({desktop_program, link_arg});
    EXPECT_EQ(app::run_desktop_app(second.s), 0);
    EXPECT_EQ(std::ranges::count(second.log, "setup"), 0);
    std::shared_ptr<HeadlessShell> shell;
    {
        std::lock_guard lock(first.mutex);
        shell = first.shell;
    }
    EXPECT_EQ(link_events(*shell),
              (std::vector<EmittedEvent>{{"comfyui-download-link", R"({"resourceId":"12345","resourceSlug":"flux-dev"})"}}));
    EXPECT_EQ(*shell->states().get<app::ComfyUiDownloadDeepLinkState>()->link.lock_ignoring_poison(), link);
    shell->exit(0);
    running.join();
}

}  // namespace
}  // namespace vantorel
