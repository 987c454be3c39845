// The status of the configured ComfyUI server, as the commands that start, stop, choose or query
// ComfyUI answer it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "comfyui/runtime_state.hpp"
#include "records/comfyui_installation_records.hpp"

namespace vantorel::comfyui {

// Reads the settings, the managed server, the API probe and the port, and derives the phase:
// - no settings file: `unconfigured`, port 8188, the port not probed;
// - otherwise the first that applies: not valid (`invalid`, its issue), the API answers
//   (`running`), the managed server is of this root and port (`starting`), it is of another
//   (`stopped`, "Vantorel 正在管理另一套 ComfyUI 配置，请先停止后再切换。"), the port is taken
//   (`stopped`, "本机端口 <port> 已被其他程序占用，且未检测到 ComfyUI API。"), else `stopped` with
//   the installation's issue or "ComfyUI 已停止".
// The API is probed for a valid installation only; the port is tested unless a managed server
// lives or the API answered, for invalid installations too. `pid` is the live managed server's in
// every phase. The state's lock is held only to check the managed server; the probes run
// without it. Never starts or stops anything. Fails with the messages of
// load_comfyui_installation and lock_comfyui_runtime_state.
std::expected<ComfyUiStatus, std::string> build_comfyui_status(const std::filesystem::path& settings_path,
                                                               ComfyUiRuntimeState& state);

}  // namespace vantorel::comfyui
