// Where the user's ComfyUI is: the settings file that names it and the inspection of its folder
// (where main.py lies, which Python runs it). Nothing is cached: every call reads the file and
// looks at the folder again, so a change on disk counts from the next call on.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "records/comfyui_installation_records.hpp"

namespace vantorel::comfyui {

// The port used wherever none is given.
inline constexpr std::uint16_t default_comfyui_port = 8188;
// Ports below this one are refused.
inline constexpr std::uint16_t lowest_comfyui_port = 1024;

// "ComfyUI 端口必须在 1024-65535 范围内。"
std::string comfyui_port_range_message();

// "comfyui.json" in the configuration folder.
std::filesystem::path comfyui_settings_path();

// None when no regular file is at the path. Otherwise reads the settings and detects the
// installation they name. Fails with "无法读取 ComfyUI 配置：<cause>", "ComfyUI 配置格式无效：<cause>"
// (also for a missing or repeated member), the port range message (a stored port below 1024) or
// "ComfyUI 配置未包含根目录。" (a root that is blank once trimmed). When detection itself fails, the
// answer is still an installation: not valid, both roots the stored text, `mainPy` that text
// joined with main.py, no Python, and the detection's message as `issue`.
std::expected<std::optional<ComfyUiInstallation>, std::string> load_comfyui_installation(
    const std::filesystem::path& settings_path);

// Inspects a root folder:
// - it must be absolute ("ComfyUI 根目录必须使用绝对路径。") and an existing folder ("所选 ComfyUI
//   根目录不存在或不是文件夹。"); it is then canonicalised ("无法读取 ComfyUI 根目录：<cause>");
// - main.py is looked for in the root, then in its ComfyUI sub-folder, then by
//   find_comfyui_main_py with depth 2, where the folder found must also pass
//   has_typical_comfyui_folders; an installation without a usable main.py is answered not valid,
//   with the reason as `issue`;
// - the Python is looked for in three passes: the portable build's (the root, then the folder
//   above the one holding main.py), a virtual environment's (the root, then the folder holding
//   main.py), then the folders of PATH (python3, python in each); none found leaves the
//   installation valid but not runnable. Off Windows only programs the system can start count; a
//   Windows portable build (python_embeded/python.exe and nothing runnable) is valid, not
//   runnable, without a Python and with windows_portable_issue as `issue`.
std::expected<ComfyUiInstallation, std::string> detect_comfyui_installation(std::string_view root, std::uint16_t port);

// main.py in the folder, else in its sub-folders (in listing order) down to `depth` levels of
// folders in all: depth 2 looks at the folder and its direct sub-folders. None for depth 0, a
// folder that is not one, or an unreadable listing.
std::optional<std::filesystem::path> find_comfyui_main_py(const std::filesystem::path& folder, int depth);

// True when at least two of models, custom_nodes, input and output are folders inside `folder`.
bool has_typical_comfyui_folders(const std::filesystem::path& folder);

inline constexpr std::string_view comfyui_not_imported_message = "尚未导入 ComfyUI。";

inline constexpr std::string_view windows_portable_issue_head = "该目录是 ComfyUI 的 Windows 便携版，其中的 python.exe";
// "该目录是 ComfyUI 的 Windows 便携版，其中的 python.exe（<path>）无法在 Linux 上运行。…"
std::string windows_portable_issue(std::string_view python_exe);
// True for an installation detected as the Windows portable build.
bool is_windows_portable_installation(const ComfyUiInstallation& installation);

// The installation a ComfyUI operation may go on with, or the message that stops it, in this
// order: the settings' own message, "尚未导入 ComfyUI。" (none stored), the installation's issue or
// "ComfyUI 安装无效。" (not valid). The first form reads comfyui_settings_path().
std::expected<ComfyUiInstallation, std::string> require_valid_comfyui_installation();
std::expected<ComfyUiInstallation, std::string> require_valid_comfyui_installation(
    const std::filesystem::path& settings_path);

}  // namespace vantorel::comfyui
