#include "comfyui/status.hpp"

#include <utility>

#include <fmt/format.h>

#include "comfyui/installation.hpp"
#include "comfyui/local_client.hpp"
#include "comfyui/path_keys.hpp"
#include "comfyui/server_probe.hpp"

namespace vantorel::comfyui {

namespace {

constexpr std::string_view local_host = "127.0.0.1";

ComfyUiStatus unconfigured_status() {
    ComfyUiStatus status;
    status.phase = std::string(ComfyUiPhase::unconfigured);
    status.port_available = true;
    status.url = comfyui_server_url(default_comfyui_port);
    status.host = std::string(local_host);
    status.port = default_comfyui_port;
    status.message = "尚未导入 ComfyUI";
    return status;
}

}  // namespace

std::expected<ComfyUiStatus, std::string> build_comfyui_status(const std::filesystem::path& settings_path,
                                                               ComfyUiRuntimeState& state) {
    auto loaded = load_comfyui_installation(settings_path);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    if (!*loaded) return unconfigured_status();
    const ComfyUiInstallation& installation = **loaded;

    const auto managed = lock_comfyui_runtime_state(state);
    if (!managed) return std::unexpected(managed.error());

    const bool managed_process = managed->has_value();
    const bool api_available = installation.valid && probe_comfyui_api(installation.port);
    const bool port_available = !managed_process && !api_available && is_local_port_available(installation.port);
    const bool same_configuration =
        managed_process && (*managed)->port == installation.port &&
        path_compare_key((*managed)->comfyui_root) == path_compare_key(installation.comfyui_root);

    ComfyUiStatus status;
    status.valid = installation.valid;
    status.running = false;
    if (!installation.valid) {
        status.phase = std::string(ComfyUiPhase::invalid);
        status.message = installation.issue.value_or("ComfyUI 安装无效");
        status.error = installation.issue;
    } else if (api_available) {
        status.phase = std::string(ComfyUiPhase::running);
        status.running = true;
        status.message = "ComfyUI 正在运行";
    } else if (managed_process && same_configuration) {
        status.phase = std::string(ComfyUiPhase::starting);
        status.running = true;
        status.message = "ComfyUI 正在启动";
    } else if (managed_process) {
        status.phase = std::string(ComfyUiPhase::stopped);
        status.message = "Vantorel 正在管理另一套 ComfyUI 配置，请先停止后再切换。";
        status.error = status.message;
    } else if (!port_available) {
        status.phase = std::string(ComfyUiPhase::stopped);
        status.message = fmt::format("本机端口 {} 已被其他程序占用，且未检测到 ComfyUI API。", installation.port);
        status.error = status.message;
    } else {
        status.phase = std::string(ComfyUiPhase::stopped);
        status.message = installation.issue.value_or("ComfyUI 已停止");
        status.error = installation.issue;
    }
    status.configured = true;
    status.runnable = installation.runnable;
    status.managed_process = managed_process;
    status.api_available = api_available;
    status.port_available = port_available;
    status.root_directory = installation.configured_root;
    status.launch_executable = installation.python_executable.value_or("");
    status.url = installation.url;
    status.host = std::string(local_host);
    status.port = installation.port;
    if (managed_process) status.pid = (*managed)->pid;
    return status;
}

}  // namespace vantorel::comfyui
