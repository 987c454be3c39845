// Starting and stopping the ComfyUI server of the configured installation. Only a server this
// program started is ever stopped; a server started elsewhere is reported and left alone. The
// server this program started keeps running when the program ends.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "comfyui/runtime_state.hpp"
#include "platform/tracked_process.hpp"
#include "records/comfyui_installation_records.hpp"

namespace vantorel::comfyui {

// How the server is started.
struct ComfyUiLaunchPlan {
    std::filesystem::path program;  // the installation's Python
    std::vector<std::string> arguments;
    std::filesystem::path working_folder;
};

// The portable build: "-s", main.py, "--windows-standalone-build", "--listen", "127.0.0.1",
// "--port", the port, in the folder above the one holding the Python (`comfyuiRoot` when that
// folder has no parent). Every other kind: main.py, "--listen", "127.0.0.1", "--port", the port,
// in `comfyuiRoot`. Fails with "ComfyUI 安装无效，无法启动。" (not valid) or
// "未找到可用于启动 ComfyUI 的 Python。" (no Python).
std::expected<ComfyUiLaunchPlan, std::string> build_comfyui_launch_plan(const ComfyUiInstallation& installation);

// Starts the plan in a session of its own, with the environment unchanged and every standard
// stream on /dev/null. Fails with "无法启动 ComfyUI：<cause>".
std::expected<platform::TrackedProcess, std::string> spawn_comfyui_server(const ComfyUiLaunchPlan& plan);

// Starts the configured server, stopping at the first failure: the settings are loaded (their
// messages), must exist ("尚未导入 ComfyUI，请先选择已有安装目录。") and be valid (the issue, else
// "ComfyUI 安装无效。"); a ComfyUI already answering on the port is answered as the status,
// whoever started it; a port held by another program fails with "本机端口 <port> 已被其他程序占用，
// 且该服务不是 ComfyUI。"; then the plan, and under the state's lock the record check (a live
// managed server: "Vantorel 已启动一套 ComfyUI，请先停止后再启动。"), the spawn and the new record.
// Answers the status at once, normally `starting`; never waits for the server.
std::expected<ComfyUiStatus, std::string> start_comfyui(const std::filesystem::path& settings_path,
                                                        ComfyUiRuntimeState& state);

// Stops the server this program started: its record is taken out of the state first, then its
// whole process tree is killed (the server itself directly when only part of the tree could be
// reached) and the server waited for without a limit. Without a record, a ComfyUI answering on the
// configured port is refused ("当前 ComfyUI 不是由 Vantorel 启动，为避免误杀进程，请在其原启动窗口中
// 停止。") and otherwise the status answered. When the tree kill cannot be tried at all the record
// is put back, so that the server can still be stopped later, and the answer is
// "无法停止 ComfyUI 进程树：<cause>".
std::expected<ComfyUiStatus, std::string> stop_comfyui(const std::filesystem::path& settings_path,
                                                       ComfyUiRuntimeState& state);

}  // namespace vantorel::comfyui
