#include "comfyui/server_process.hpp"

#include <signal.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "comfyui/installation.hpp"
#include "comfyui/server_probe.hpp"
#include "comfyui/status.hpp"
#include "platform/errno_text.hpp"
#include "platform/failure_log.hpp"
#include "platform/process_launch.hpp"

namespace vantorel::comfyui {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view listen_host = "127.0.0.1";

// The installation a server can be started or stopped for, or the message that refuses it.
std::expected<ComfyUiInstallation, std::string> load_valid_installation(const fs::path& settings_path) {
    auto loaded = load_comfyui_installation(settings_path);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    if (!*loaded) return std::unexpected(std::string("尚未导入 ComfyUI，请先选择已有安装目录。"));
    if (!(*loaded)->valid) return std::unexpected((*loaded)->issue.value_or("ComfyUI 安装无效。"));
    return std::move(**loaded);
}

// Under the state's lock: refuses while a managed server lives, stores the new one otherwise.
std::expected<void, std::string> spawn_and_record(ComfyUiRuntimeState& state, const ComfyUiLaunchPlan& plan,
                                                  const ComfyUiInstallation& installation) {
    auto runtime = state.runtime().lock();
    if (!runtime) return std::unexpected(std::string(runtime_lock_poisoned));
    const auto managed = check_managed_server(state, **runtime);
    if (!managed) return std::unexpected(managed.error());
    if (*managed) return std::unexpected(std::string("Vantorel 已启动一套 ComfyUI，请先停止后再启动。"));
    auto process = spawn_comfyui_server(plan);
    if (!process) return std::unexpected(std::move(process.error()));
    (*runtime)->managed_server =
        ManagedComfyUiProcess{std::move(*process), fs::path(installation.comfyui_root), installation.port};
    return {};
}

// Puts back a record whose server could not be stopped, so that a later stop can still reach it.
void restore_record(ComfyUiRuntimeState& state, ManagedComfyUiProcess record) {
    const auto pid = record.process.pid();
    auto runtime = state.runtime().lock();
    if (runtime && !(*runtime)->managed_server) {
        (*runtime)->managed_server = std::move(record);
        return;
    }
    const std::expected<void, std::string> lost = std::unexpected(std::string(
        runtime ? "another server was recorded meanwhile" : std::string_view(runtime_lock_poisoned)));
    platform::log_failure(lost, "[comfyui] the record of server {} could not be put back", pid);
}

}  // namespace

std::expected<ComfyUiLaunchPlan, std::string> build_comfyui_launch_plan(const ComfyUiInstallation& installation) {
    if (!installation.valid) return std::unexpected(std::string("ComfyUI 安装无效，无法启动。"));
    if (!installation.python_executable) {
        std::string message = "未找到可用于启动 ComfyUI 的 Python。";
        // The Windows package says why its own Python does not count.
        if (is_windows_portable_installation(installation)) message += *installation.issue;
        return std::unexpected(std::move(message));
    }

    ComfyUiLaunchPlan plan;
    plan.program = *installation.python_executable;
    plan.working_folder = installation.comfyui_root;
    const bool portable = installation.python_kind == ComfyUiPythonKind::portable;
    if (portable) {
        plan.arguments.push_back("-s");
        // A Python right in the root folder (or without a folder) has no folder above its own. A
        // Python in python_embeded/bin belongs to the folder above python_embeded.
        fs::path python_folder = plan.program.parent_path();
        if (python_folder.filename() == "bin" && python_folder.parent_path().has_relative_path())
            python_folder = python_folder.parent_path();
        if (python_folder.has_relative_path()) plan.working_folder = python_folder.parent_path();
    }
    plan.arguments.push_back(installation.main_py);
    if (portable) plan.arguments.push_back("--windows-standalone-build");
    plan.arguments.insert(plan.arguments.end(),
                          {"--listen", std::string(listen_host), "--port", std::to_string(installation.port)});
    return plan;
}

std::expected<platform::TrackedProcess, std::string> spawn_comfyui_server(const ComfyUiLaunchPlan& plan) {
    platform::ProcessLaunch launch;
    launch.program = plan.program;
    launch.arguments = plan.arguments;
    launch.output = platform::ChildOutput::Discard;
    launch.working_directory = plan.working_folder;
    launch.new_session = true;
    auto started = platform::start_process(launch);
    if (!started) return std::unexpected(fmt::format("无法启动 ComfyUI：{}", started.error().message));
    return std::move(started->process);
}

std::expected<ComfyUiStatus, std::string> start_comfyui(const fs::path& settings_path, ComfyUiRuntimeState& state) {
    const auto installation = load_valid_installation(settings_path);
    if (!installation) return std::unexpected(installation.error());
    if (probe_comfyui_api(installation->port)) return build_comfyui_status(settings_path, state);
    if (!is_local_port_available(installation->port))
        return std::unexpected(
            fmt::format("本机端口 {} 已被其他程序占用，且该服务不是 ComfyUI。", installation->port));
    const auto plan = build_comfyui_launch_plan(*installation);
    if (!plan) return std::unexpected(plan.error());
    if (auto stored = spawn_and_record(state, *plan, *installation); !stored) return std::unexpected(stored.error());
    return build_comfyui_status(settings_path, state);
}

std::expected<ComfyUiStatus, std::string> stop_comfyui(const fs::path& settings_path, ComfyUiRuntimeState& state) {
    std::optional<ManagedComfyUiProcess> record;
    {
        auto runtime = state.runtime().lock();
        if (!runtime) return std::unexpected(std::string(runtime_lock_poisoned));
        record = std::exchange((*runtime)->managed_server, std::nullopt);
    }

    if (!record) {
        const auto installation = load_comfyui_installation(settings_path);
        if (!installation) return std::unexpected(installation.error());
        if (*installation && probe_comfyui_api((*installation)->port))
            return std::unexpected(
                std::string("当前 ComfyUI 不是由 Vantorel 启动，为避免误杀进程，请在其原启动窗口中停止。"));
        return build_comfyui_status(settings_path, state);
    }

    const auto killed = state.kill_tree(record->process);
    if (!killed) {
        restore_record(state, std::move(*record));
        return std::unexpected(fmt::format("无法停止 ComfyUI 进程树：{}", killed.error()));
    }
    if (*killed == TreeKillOutcome::Partial && !platform::signal_process(record->process, SIGKILL)) {
        // A server that has ended meanwhile needs nothing more.
        const int error = errno;
        if (record->process.alive())
            return std::unexpected(fmt::format("无法停止 ComfyUI：{}", platform::errno_text(error)));
    }
    // Reaps the server; how it ended does not matter any more.
    (void)platform::wait_for_exit(record->process);
    record.reset();
    return build_comfyui_status(settings_path, state);
}

}  // namespace vantorel::comfyui
