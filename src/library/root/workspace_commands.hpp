// The commands that change which workspace is active, which workspaces are enabled and which
// renderers each workspace has enabled. Each prepares the library layout of the root, saves the
// settings and answers the storage information.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "records/settings_records.hpp"

namespace vantorel::library {

inline constexpr std::string_view workspace_unavailable_message = "这个工作区已不可用，请选择其他工作区。";
inline constexpr std::string_view render_state_unavailable_message = "渲染队列状态不可用";
inline constexpr std::string_view workspace_not_enabled_message = "请先在设置中启用这个工作区。";
inline constexpr std::string_view render_running_switch_message = "预览渲染正在进行，请等待队列结束后再切换工作区。";
inline constexpr std::string_view render_running_close_message = "预览渲染正在进行，请等待队列结束后再关闭当前工作区。";

// Makes the workspace (blender or max, trimmed, ASCII case ignored) the active one. Refused while
// library work runs, while the render-queue state is held or poisoned, when the workspace is not
// enabled, and while a render-queue run would lose its workspace. Both guards are held until the
// answer.
std::expected<ManagerStorageInfo, std::string> set_manager_workspace(std::string_view workspace);

// Stores the enabled workspaces (possibly none); the active workspace moves to the first enabled
// one when it is no longer enabled, which a running render-queue run refuses.
std::expected<ManagerStorageInfo, std::string> set_enabled_workspaces(const std::vector<std::string>& workspaces);

// Stores the enabled renderers of an enabled workspace. The settings are saved before the layout
// step, so a failing layout step leaves them saved.
std::expected<ManagerStorageInfo, std::string> set_enabled_renderers(std::string_view workspace,
                                                                     const std::vector<std::string>& renderers);

}  // namespace vantorel::library
