// ComfyUI as one of the tool extensions: the state the extension page shows, and linking a
// ComfyUI folder the user already has (the program records it without owning its files).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "comfyui/runtime_state.hpp"
#include "extensions/extension_catalog.hpp"
#include "extensions/install_receipts.hpp"
#include "platform/shell.hpp"
#include "records/comfyui_installation_records.hpp"
#include "records/json_codec.hpp"

namespace vantorel::comfyui {

inline constexpr std::string_view comfyui_extension_id = "comfyui";
inline constexpr std::string_view link_existing_title = "选择已有的 ComfyUI 安装目录";

// Built for each call, never kept.
struct ComfyUiExtensionState {
    extensions::ExtensionCatalogEntry extension;             // the catalogue's "comfyui" entry
    std::optional<extensions::ExtensionInstallReceipt> receipt;  // none: neither installed nor linked
    std::optional<ComfyUiInstallation> installation;          // none: no settings file
    ComfyUiStatus status;
};
VANTOREL_RECORD(ComfyUiExtensionState);

// The receipt of a link to `folder`: variant "linked", no version, not installed by the
// manager, `installRoot` the text as given, `normalizedRoot` its canonical path (the text
// unchanged when that cannot be resolved), no files, stamped now.
extensions::ExtensionInstallReceipt make_linked_comfyui_receipt(std::string_view folder);

// Reads the receipt; when there is none and the settings name a valid installation, links it
// (the configured root trimmed) by writing a receipt, whose failure fails the whole call. Then
// the catalogue's "comfyui" entry ("扩展目录中没有该条目。" without one), the receipt, the
// installation and the status, each read again. Every failure message is passed on.
std::expected<ComfyUiExtensionState, std::string> build_comfyui_extension_state(
    const std::filesystem::path& settings_path, ComfyUiRuntimeState& state);

// Links an existing folder: refused while the managed server lives ("ComfyUI 正在运行，请先停止后
// 再关联。") or a receipt exists ("ComfyUI 已由管理器安装，无需再关联现有目录。" /
// "ComfyUI 已经关联了一个目录。"); then the folder picker (cancelled: none); the folder must be a
// valid installation (its issue, or "所选目录不是可用的 ComfyUI 安装。"); it is saved as the root
// on port 8188 and linked with the folder exactly as picked. Answers the new state.
std::expected<std::optional<ComfyUiExtensionState>, std::string> link_existing_comfyui_extension(
    platform::AppHandle& app, const std::filesystem::path& settings_path, ComfyUiRuntimeState& state);

// Removes a link: refused while the managed server lives ("ComfyUI 正在运行，请先停止后再移除关联。"),
// without a receipt ("没有可移除的 ComfyUI 关联。") or for a manager install ("这是管理器安装的版本，
// 请使用卸载。"). Deletes the receipt, then the settings file (its failures ignored); the linked
// folder is left untouched. Answers the status.
std::expected<ComfyUiStatus, std::string> remove_comfyui_extension_link(const std::filesystem::path& settings_path,
                                                                        ComfyUiRuntimeState& state);

// Deletes the settings file; a missing one or any failure is ignored by design (the callers
// have already removed the receipt that mattered).
void discard_comfyui_settings(const std::filesystem::path& settings_path);

}  // namespace vantorel::comfyui
