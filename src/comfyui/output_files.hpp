// Saving a file that ComfyUI produced (in its output, temp or input folder) to a place the user
// chooses, and handing the clipboard's text to the ComfyUI pages.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "comfyui/runtime_state.hpp"
#include "platform/shell.hpp"
#include "platform/shell_types.hpp"

namespace vantorel::comfyui {

inline constexpr std::string_view save_output_dialog_title = "保存 ComfyUI 输出";
inline constexpr std::string_view clipboard_window_refused_message = "无法读取剪贴板。";

// The canonical path of an existing regular file inside the "output", "temp" or "input" folder
// (case as written) of the canonical root, or the first check's message: "无法校验 ComfyUI
// 根目录：<cause>", "输出文件不存在或无法访问：<cause>", "所选输出不是文件。", "只能保存当前 ComfyUI
// 目录中的输出文件。", "ComfyUI 输出路径无效。", "只能保存 ComfyUI 的 output、temp 或 input 文件。".
std::expected<std::filesystem::path, std::string> resolve_saveable_comfyui_file(
    const std::filesystem::path& comfyui_root, const std::filesystem::path& file);

// What the save picker shows for `source`: its whole file name ("ComfyUI-output" when blank or
// not UTF-8), its extension trimmed of white space and leading dots ("bin" when none) as the
// default and the first filter, all files as the second, overwrite confirmation on.
platform::SaveFileRequest comfyui_output_save_request(const std::filesystem::path& source);

// Asks where to save `source` over the owner window: the chosen path, none when cancelled, or
// the picker's message.
std::expected<std::optional<std::filesystem::path>, std::string> ask_comfyui_output_save_path(
    platform::AppHandle& app, std::string_view owner, const std::filesystem::path& source);

// The body of `save_comfyui_output_file`: the path where the file now is, or none when the user
// cancelled.
std::expected<std::optional<std::string>, std::string> save_comfyui_output_file(
    platform::AppHandle& app, const std::filesystem::path& settings_path, std::string_view source_path);

}  // namespace vantorel::comfyui
