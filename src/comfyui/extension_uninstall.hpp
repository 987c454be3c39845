// Uninstalling a ComfyUI that the program installed as a tool extension.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "comfyui/runtime_state.hpp"
#include "records/comfyui_installation_records.hpp"

namespace vantorel::comfyui {

// Refused while the managed server lives ("ComfyUI 正在运行，请先停止后再卸载。"), without a receipt
// ("没有可卸载的 ComfyUI 扩展记录。") and for a link ("这是关联的现有安装，请使用“移除关联”。").
// When the receipt's `normalizedRoot` is a folder (links followed): its program files are
// removed in order (the first failure answers; removed files stay removed, the receipt stays),
// with `purge_data` the ComfyUI data entries too (a file or link itself: "无法清理个人配置：<cause>";
// a real folder with its contents: "无法清理个人数据：<cause>"; an entry that cannot be looked at,
// or one reached through a link, is skipped), then the emptied folders and the root if empty.
// Then the receipt and the settings file (its failures ignored) go. Answers the status.
std::expected<ComfyUiStatus, std::string> uninstall_comfyui_extension(const std::filesystem::path& settings_path,
                                                                      ComfyUiRuntimeState& state, bool purge_data);

}  // namespace vantorel::comfyui
