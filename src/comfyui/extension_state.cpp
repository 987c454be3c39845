#include "comfyui/extension_state.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/file_utils.hpp"
#include "base/window_pickers.hpp"
#include "comfyui/installation.hpp"
#include "comfyui/settings_file.hpp"
#include "comfyui/status.hpp"

namespace vantorel::comfyui {

namespace fs = std::filesystem;

VANTOREL_RECORD_TABLE(ComfyUiExtensionState,
                      VANTOREL_FIELD(extension, "extension", Required),
                      VANTOREL_FIELD(receipt, "receipt", Required),
                      VANTOREL_FIELD(installation, "installation", Required),
                      VANTOREL_FIELD(status, "status", Required))

extensions::ExtensionInstallReceipt make_linked_comfyui_receipt(std::string_view folder) {
    extensions::ExtensionInstallReceipt receipt;
    receipt.extension_id = std::string(comfyui_extension_id);
    receipt.variant = "linked";
    receipt.installed_by_manager = false;
    receipt.install_root = std::string(folder);
    std::error_code error;
    const fs::path canonical = fs::canonical(fs::path(receipt.install_root), error);
    receipt.normalized_root = error ? receipt.install_root : canonical.string();
    receipt.installed_at = base::unix_time_seconds();
    return receipt;
}

std::expected<ComfyUiExtensionState, std::string> build_comfyui_extension_state(const fs::path& settings_path,
                                                                                ComfyUiRuntimeState& state) {
    auto receipt = extensions::read_extension_install_receipt(comfyui_extension_id);
    if (!receipt) return std::unexpected(std::move(receipt.error()));
    if (!*receipt) {
        // A root chosen by the root commands or the portable download becomes a link here.
        auto configured = load_comfyui_installation(settings_path);
        if (!configured) return std::unexpected(std::move(configured.error()));
        if (*configured && (*configured)->valid) {
            const auto link = make_linked_comfyui_receipt(base::trim_unicode_whitespace((*configured)->configured_root));
            if (auto written = extensions::write_extension_install_receipt(link); !written)
                return std::unexpected(std::move(written.error()));
        }
    }
    auto catalog = extensions::load_extension_catalog();
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    ComfyUiExtensionState answer;
    const auto entry = std::find_if(catalog->extensions.begin(), catalog->extensions.end(),
                                    [](const auto& candidate) { return candidate.id == comfyui_extension_id; });
    if (entry == catalog->extensions.end())
        return std::unexpected(std::string(extensions::catalog_entry_missing_message));
    answer.extension = std::move(*entry);
    auto reread = extensions::read_extension_install_receipt(comfyui_extension_id);
    if (!reread) return std::unexpected(std::move(reread.error()));
    answer.receipt = std::move(*reread);
    auto installation = load_comfyui_installation(settings_path);
    if (!installation) return std::unexpected(std::move(installation.error()));
    answer.installation = std::move(*installation);
    auto status = build_comfyui_status(settings_path, state);
    if (!status) return std::unexpected(std::move(status.error()));
    answer.status = std::move(*status);
    return answer;
}

std::expected<std::optional<ComfyUiExtensionState>, std::string> link_existing_comfyui_extension(
    platform::AppHandle& app, const fs::path& settings_path, ComfyUiRuntimeState& state) {
    const auto managed = lock_comfyui_runtime_state(state);
    if (!managed) return std::unexpected(managed.error());
    if (*managed) return std::unexpected(std::string("ComfyUI 正在运行，请先停止后再关联。"));
    const auto receipt = extensions::read_extension_install_receipt(comfyui_extension_id);
    if (!receipt) return std::unexpected(receipt.error());
    if (*receipt) {
        return std::unexpected(std::string((*receipt)->installed_by_manager ? "ComfyUI 已由管理器安装，无需再关联现有目录。"
                                                                            : "ComfyUI 已经关联了一个目录。"));
    }
    auto picked = base::browse_for_folder(app, base::foreground_window_label(app), link_existing_title);
    if (!picked) return std::unexpected(std::move(picked.error()));
    if (!*picked) return std::optional<ComfyUiExtensionState>{};
    const std::string& folder = **picked;

    auto detected = detect_comfyui_installation(folder, default_comfyui_port);
    if (!detected) return std::unexpected(std::move(detected.error()));
    if (!detected->valid) return std::unexpected(detected->issue.value_or("所选目录不是可用的 ComfyUI 安装。"));
    if (auto saved = save_comfyui_root(settings_path, folder, std::nullopt); !saved)
        return std::unexpected(std::move(saved.error()));
    // Not trimmed: the receipt keeps the folder as the picker gave it.
    if (auto written = extensions::write_extension_install_receipt(make_linked_comfyui_receipt(folder)); !written)
        return std::unexpected(std::move(written.error()));
    auto built = build_comfyui_extension_state(settings_path, state);
    if (!built) return std::unexpected(std::move(built.error()));
    return std::optional<ComfyUiExtensionState>(std::move(*built));
}

void discard_comfyui_settings(const fs::path& settings_path) {
    std::error_code ignored;
    fs::remove(settings_path, ignored);
}

std::expected<ComfyUiStatus, std::string> remove_comfyui_extension_link(const fs::path& settings_path,
                                                                        ComfyUiRuntimeState& state) {
    const auto managed = lock_comfyui_runtime_state(state);
    if (!managed) return std::unexpected(managed.error());
    if (*managed) return std::unexpected(std::string("ComfyUI 正在运行，请先停止后再移除关联。"));
    const auto receipt = extensions::read_extension_install_receipt(comfyui_extension_id);
    if (!receipt) return std::unexpected(receipt.error());
    if (!*receipt) return std::unexpected(std::string("没有可移除的 ComfyUI 关联。"));
    if ((*receipt)->installed_by_manager) return std::unexpected(std::string("这是管理器安装的版本，请使用卸载。"));
    if (auto deleted = extensions::delete_extension_install_receipt(comfyui_extension_id); !deleted)
        return std::unexpected(std::move(deleted.error()));
    discard_comfyui_settings(settings_path);
    return build_comfyui_status(settings_path, state);
}

}  // namespace vantorel::comfyui
