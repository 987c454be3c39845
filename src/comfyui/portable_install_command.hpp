// The command that installs the official portable ComfyUI into a folder the user picks, while
// the front end follows the run's progress events and may cancel it under its run id.
#pragma once

#include "commands/command_registry.hpp"

namespace vantorel::comfyui {

// Registers `download_and_install_comfyui_portable` ("variant", "runId"): a live managed server
// refuses before the picker ("ComfyUI 正在运行，请先停止后再安装。"); the picker titled
// "选择 ComfyUI 安装位置（建议使用大容量磁盘）" (cancelled: null, nothing registered); the variant,
// checked only after the choice; the run registered under its run id while the install runs on
// the blocking pool ("ComfyUI 安装线程异常：<cause>" when it throws), then unregistered, whose
// failure is the answer whatever the install gave. A cancelled install answers `cancelled` true
// with the current status.
// Registers `install_comfyui_extension` ("variant", "runId") the same way, with three
// differences: the install refuses over an existing "comfyui" receipt (inside the task) and
// writes one, never falls back to the mirrors, and a worker that does not complete writes
// "[extension] ComfyUI 安装任务异常：<cause>" to the standard error stream and answers
// "ComfyUI 安装未完成，请重试。".
void register_portable_install_command(commands::CommandRegistry& registry);

}  // namespace vantorel::comfyui
