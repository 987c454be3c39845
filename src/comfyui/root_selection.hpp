// Pointing the program at an existing ComfyUI installation: the folder pickers and the switch
// guard. Switching is refused while the server this program started is alive; a server started
// elsewhere blocks nothing. Nothing here changes the runtime state.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "comfyui/runtime_state.hpp"
#include "platform/shell.hpp"
#include "records/comfyui_installation_records.hpp"

namespace vantorel::comfyui {

inline constexpr std::string_view browse_root_title = "选择 ComfyUI 根目录";
inline constexpr std::string_view select_root_title = "选择本地资料总目录或父级文件夹";

// The messages of lock_comfyui_runtime_state, or "请先停止由 Vantorel 启动的 ComfyUI，再切换安装目录。"
// while the managed server lives.
std::expected<void, std::string> ensure_comfyui_switch_allowed(ComfyUiRuntimeState& state);

// Only from the main window ("主窗口不可用" from any other): the picker titled "选择 ComfyUI 根目录",
// owned by the main window, else by the foreground window. The chosen folder, none when
// cancelled, or the picker's message. Nothing is saved.
std::expected<std::optional<std::string>, std::string> browse_comfyui_root_folder(platform::AppHandle& app,
                                                                                  std::string_view calling_window);

// The switch guard, then the picker titled "选择本地资料总目录或父级文件夹" owned by the foreground
// window, then save_comfyui_root of the choice and the status of what was saved. None when the
// picker was cancelled (nothing changed).
std::expected<std::optional<ComfyUiStatus>, std::string> select_comfyui_root(platform::AppHandle& app,
                                                                             const std::filesystem::path& settings_path,
                                                                             ComfyUiRuntimeState& state,
                                                                             std::optional<std::uint16_t> port);

// The switch guard, then save_comfyui_root: the saved installation.
std::expected<ComfyUiInstallation, std::string> import_comfyui_root(const std::filesystem::path& settings_path,
                                                                    ComfyUiRuntimeState& state,
                                                                    std::string_view root_directory,
                                                                    std::optional<std::uint16_t> port);

// save_comfyui_root, then the status of what was saved (the switch guard is the caller's).
std::expected<ComfyUiStatus, std::string> save_root_and_status(const std::filesystem::path& settings_path,
                                                               ComfyUiRuntimeState& state,
                                                               std::string_view root_directory,
                                                               std::optional<std::uint16_t> port);

}  // namespace vantorel::comfyui
