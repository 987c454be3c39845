#include "comfyui/status.hpp"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "comfyui/comfyui_sandbox.hpp"
#include "comfyui/installation.hpp"
#include "comfyui/runtime_state.hpp"
#include "comfyui/server_probe.hpp"
#include "fakes/fake_comfyui_server.hpp"
#include "platform/process_launch.hpp"

namespace {

using namespace vantorel;
using namespace vantorel::comfyui;
using vantorel::test::ComfyUiSandbox;
using vantorel::test::eventually;
using vantorel::test::FakeComfyUiServer;
using vantorel::test::FakePython;
using vantorel::test::PlainListener;
using vantorel::test::StatsMode;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Starts the installation's Python with the server command line, as the program would.
platform::TrackedProcess start_server(const fs::path& python, const fs::path& comfyui_root, std::uint16_t port) {
    auto started = platform::start_process(platform::ProcessLaunch{
        python,
        {(comfyui_root / "main.py").string(), "--listen", "127.0.0.1", "--port", std::to_string(port)},
        platform::ChildOutput::Discard,
        comfyui_root});
    if (!started) throw std::runtime_error(started.error().message);
    return std::move(started->process);
}

// One status situation: a sandbox, a runtime state and whatever holds the port. A managed server
// still recorded at the end is killed with its children.
struct Scene {
    ComfyUiSandbox box;
    ComfyUiRuntimeState state;
    std::uint16_t port = test::free_local_port();
    std::optional<std::uint32_t> managed_pid;
    std::unique_ptr<FakeComfyUiServer> server;
    std::unique_ptr<PlainListener> listener;

    ~Scene() {
        auto runtime = state.runtime().lock_ignoring_poison();
        if (runtime->managed_server) {
            platform::kill_process_tree(runtime->managed_server->process);
            (void)platform::wait_for_exit(runtime->managed_server->process);  // only reaping it
        }
    }

    fs::path venv(const std::string& name, const FakePython& python = {}) {
        test::make_venv_tree(box / name, python);
        return box / name;
    }
    // A server of this program for `root`, recorded in the state as start_comfyui records it.
    void manage(const fs::path& root, std::uint16_t at_port) {
        auto process = start_server(root / ".venv" / "bin" / "python", root, at_port);
        managed_pid = static_cast<std::uint32_t>(process.pid());
        auto runtime = state.runtime().lock();
        (*runtime)->managed_server = ManagedComfyUiProcess{std::move(process), root, at_port};
    }
    void serve_comfyui() {
        server = std::make_unique<FakeComfyUiServer>();
        port = server->port();
    }
};

TEST(BuildComfyUiStatus, TheRowsInOrder) {
    struct Expected {
        std::string phase;
        bool configured = true, valid = true, running = false, runnable = true, managed = false, api = false,
             port_available = true;
        std::string message;  // "{port}" stands for the scene's port
        bool error_is_message = true;
        bool pid = false;
    };
    struct Case {
        const char* name;
        std::function<void(Scene&)> arrange;
        Expected expected;
    };
    const Case cases[] = {
        {"no settings file, 8188 busy",
         [](Scene& s) {
             s.listener = std::make_unique<PlainListener>(8188);  // or someone else holds it already
             s.port = 8188;
         },
         {"unconfigured", false, false, false, false, false, false, true, "尚未导入 ComfyUI", false}},
        {"no main.py, port free",
         [](Scene& s) {
             fs::create_directories(s.box / "empty");
             s.box.write_settings(s.box / "empty", s.port);
         },
         {"invalid", true, false, false, false, false, false, true,
          "未找到 ComfyUI main.py。已检查：{root}\n期望结构：ComfyUI 根目录下有 main.py，或 "
          "ComfyUI/ComfyUI_windows_portable 子目录下有 main.py。"}},
        {"no main.py, a ComfyUI on the port: not asked, but the port is tested",
         [](Scene& s) {
             fs::create_directories(s.box / "empty");
             s.serve_comfyui();
             s.box.write_settings(s.box / "empty", s.port);
         },
         {"invalid", true, false, false, false, false, false, false,
          "未找到 ComfyUI main.py。已检查：{root}\n期望结构：ComfyUI 根目录下有 main.py，或 "
          "ComfyUI/ComfyUI_windows_portable 子目录下有 main.py。"}},
        {"a ComfyUI started elsewhere answers",
         [](Scene& s) {
             s.serve_comfyui();
             s.box.write_settings(s.venv("comfy"), s.port);
         },
         {"running", true, true, true, true, false, true, false, "ComfyUI 正在运行", false}},
        {"our server for this root and port, not listening yet",
         [](Scene& s) {
             s.box.write_settings(s.venv("comfy", FakePython::binding_after(60000)), s.port);
             s.manage(s.box / "comfy", s.port);
         },
         {"starting", true, true, true, true, true, false, false, "ComfyUI 正在启动", false, true}},
        {"our server answering",
         [](Scene& s) {
             s.box.write_settings(s.venv("comfy"), s.port);
             s.manage(s.box / "comfy", s.port);
             ASSERT_TRUE(eventually([&] { return probe_comfyui_api(s.port); }));
         },
         {"running", true, true, true, true, true, true, false, "ComfyUI 正在运行", false, true}},
        {"our server, the settings since edited to another port",
         [](Scene& s) {
             s.venv("comfy", FakePython::binding_after(60000));
             s.manage(s.box / "comfy", test::free_local_port());
             s.box.write_settings(s.box / "comfy", s.port);
         },
         {"stopped", true, true, false, true, true, false, false,
          "Vantorel 正在管理另一套 ComfyUI 配置，请先停止后再切换。", true, true}},
        {"our server, the settings since edited to another root",
         [](Scene& s) {
             s.venv("comfy", FakePython::binding_after(60000));
             s.manage(s.box / "comfy", s.port);
             s.box.write_settings(s.venv("other"), s.port);
         },
         {"stopped", true, true, false, true, true, false, false,
          "Vantorel 正在管理另一套 ComfyUI 配置，请先停止后再切换。", true, true}},
        {"another program holds the port",
         [](Scene& s) {
             s.listener = std::make_unique<PlainListener>();
             s.port = s.listener->port();
             s.box.write_settings(s.venv("comfy"), s.port);
         },
         {"stopped", true, true, false, true, false, false, false,
          "本机端口 {port} 已被其他程序占用，且未检测到 ComfyUI API。"}},
        {"no Python, port free",
         [](Scene& s) {
             test::place_comfyui_app(s.box / "bare");
             s.box.write_settings(s.box / "bare", s.port);
         },
         {"stopped", true, true, false, false, false, false, true,
          "已找到 main.py，但未找到便携版、虚拟环境或 PATH 中的 Python。"}},
        {"nothing on the port",
         [](Scene& s) { s.box.write_settings(s.venv("comfy"), s.port); },
         {"stopped", true, true, false, true, false, false, true, "ComfyUI 已停止", false}},
        {"our server ended on its own",
         [](Scene& s) {
             s.box.write_settings(s.venv("comfy", FakePython::exiting(0)), s.port);
             s.manage(s.box / "comfy", s.port);
             auto runtime = s.state.runtime().lock();
             ASSERT_TRUE(eventually([&] { return !(*runtime)->managed_server->process.alive(); }));
         },
         {"stopped", true, true, false, true, false, false, true, "ComfyUI 已停止", false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        c.arrange(scene);
        if (::testing::Test::HasFatalFailure()) return;
        const auto status = build_comfyui_status(scene.box.settings_path(), scene.state);
        ASSERT_TRUE(status) << status.error();
        const auto& e = c.expected;
        std::string message = e.message;
        if (auto at = message.find("{port}"); at != std::string::npos) message.replace(at, 6, std::to_string(scene.port));
        if (auto at = message.find("{root}"); at != std::string::npos) message.replace(at, 6, (scene.box / "empty").string());
        EXPECT_EQ(status->phase, e.phase);
        EXPECT_EQ(status->configured, e.configured);
        EXPECT_EQ(status->valid, e.valid);
        EXPECT_EQ(status->running, e.running);
        EXPECT_EQ(status->runnable, e.runnable);
        EXPECT_EQ(status->managed_process, e.managed);
        EXPECT_EQ(status->api_available, e.api);
        EXPECT_EQ(status->port_available, e.port_available);
        EXPECT_EQ(status->message, message);
        EXPECT_EQ(status->error, e.error_is_message ? std::optional<std::string>(message) : std::nullopt);
        EXPECT_EQ(status->pid, e.pid ? scene.managed_pid : std::nullopt);
        EXPECT_EQ(status->host, "127.0.0.1");
        EXPECT_EQ(status->port, scene.port);
        EXPECT_EQ(status->url, "http://127.0.0.1:" + std::to_string(scene.port));
        if (e.configured) {
            const auto installation = load_comfyui_installation(scene.box.settings_path());
            ASSERT_TRUE(installation && installation->has_value());
            EXPECT_EQ(status->root_directory, (*installation)->configured_root);
            EXPECT_EQ(status->launch_executable, (*installation)->python_executable.value_or(""));
        } else {
            EXPECT_EQ(status->root_directory, "");
            EXPECT_EQ(status->launch_executable, "");
        }
        // A server that ended is gone from the state; a live one stays.
        auto runtime = scene.state.runtime().lock();
        EXPECT_EQ((*runtime)->managed_server.has_value(), e.managed);
    }
}

TEST(BuildComfyUiStatus, FailuresOfTheStateAndOfTheSettings) {
    Scene scene;
    scene.box.write_settings(scene.venv("comfy", FakePython::binding_after(60000)), scene.port);

    // A process query that fails keeps the record.
    scene.manage(scene.box / "comfy", scene.port);
    scene.state.query_exit_for_test([](const platform::TrackedProcess&) {
        return std::expected<std::optional<int>, std::string>(std::unexpected(std::string("no such answer")));
    });
    auto status = build_comfyui_status(scene.box.settings_path(), scene.state);
    EXPECT_EQ(status.error(), "无法查询 ComfyUI 进程：no such answer");
    EXPECT_TRUE((*scene.state.runtime().lock())->managed_server.has_value());
    scene.state.query_exit_for_test(nullptr);

    // A settings file that cannot be read is the status's failure.
    scene.box.write_settings(R"({"version":1,"port":8188})");
    status = build_comfyui_status(scene.box.settings_path(), scene.state);
    EXPECT_TRUE(status.error().starts_with("ComfyUI 配置格式无效：missing field `rootDirectory`")) << status.error();

    // A poisoned lock, once the settings name an installation.
    scene.box.write_settings(scene.box / "comfy", scene.port);
    ComfyUiRuntimeState poisoned;
    poisoned.runtime().poison_for_test();
    EXPECT_EQ(build_comfyui_status(scene.box.settings_path(), poisoned).error(), "ComfyUI 运行时状态锁已损坏。");
    EXPECT_EQ(lock_comfyui_runtime_state(poisoned).error(), "ComfyUI 运行时状态锁已损坏。");
    // Without settings the state is not needed.
    fs::remove(scene.box.settings_path());
    EXPECT_EQ(build_comfyui_status(scene.box.settings_path(), poisoned)->phase, "unconfigured");
}

TEST(BuildComfyUiStatus, TheProbeRunsWithTheStateUnlocked) {
    Scene scene;
    scene.server = std::make_unique<FakeComfyUiServer>(StatsMode::slow);
    scene.port = scene.server->port();
    scene.box.write_settings(scene.venv("comfy"), scene.port);
    std::thread status_thread([&] { EXPECT_EQ(build_comfyui_status(scene.box.settings_path(), scene.state)->phase, "stopped"); });
    EXPECT_TRUE(eventually([&] { return scene.server->routes().stats_requests() > 0; }));
    // The probe waits for the slow server now; the state is free meanwhile.
    EXPECT_TRUE(scene.state.runtime().try_lock_for(300ms).has_value());
    status_thread.join();
}

TEST(ComfyUiRuntimeState, ReportsTheLiveServerAndDroppingItLeavesTheServerRunning) {
    ComfyUiSandbox box;
    test::make_venv_tree(box / "comfy", FakePython::binding_after(60000));
    const std::uint16_t port = test::free_local_port();
    pid_t pid = 0;
    {
        auto state = std::make_unique<ComfyUiRuntimeState>();
        auto process = start_server(box / "comfy" / ".venv" / "bin" / "python", box / "comfy", port);
        pid = process.pid();
        (*state->runtime().lock())->managed_server = ManagedComfyUiProcess{std::move(process), box / "comfy", port};
        const auto live = lock_comfyui_runtime_state(*state);
        ASSERT_TRUE(live && live->has_value());
        EXPECT_EQ((*live)->pid, static_cast<std::uint32_t>(pid));
        EXPECT_EQ((*live)->comfyui_root, box / "comfy");
        EXPECT_EQ((*live)->port, port);
    }
    // The state is gone; the server (still an unreaped child of ours, so the id is its own) runs.
    auto again = platform::TrackedProcess::track(pid, pid);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->alive());
    platform::kill_process_tree(*again);
    EXPECT_EQ(platform::wait_for_exit(*again), 128 + SIGKILL);
}

}  // namespace
