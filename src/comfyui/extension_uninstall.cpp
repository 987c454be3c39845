#include "comfyui/extension_uninstall.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/file_io.hpp"
#include "comfyui/extension_state.hpp"
#include "comfyui/portable_install.hpp"
#include "comfyui/status.hpp"
#include "extensions/install_receipts.hpp"
#include "extensions/program_files.hpp"

namespace vantorel::comfyui {

namespace fs = std::filesystem;

namespace {

std::expected<void, std::string> purge_data_entry(const fs::path& root, std::string_view entry) {
    const auto status = extensions::extension_data_entry_status(root, entry);
    if (!status) return {};
    const fs::path at = root / entry;
    std::error_code error;
    if (status->type() != fs::file_type::directory) {
        // A file or a link: the entry itself goes, never what a link points at.
        fs::remove(at, error);
        if (error) return std::unexpected("无法清理个人配置：" + base::error_text(error));
        return {};
    }
    // remove_all removes the links it meets inside, not their targets.
    fs::remove_all(at, error);
    if (error) return std::unexpected("无法清理个人数据：" + base::error_text(error));
    return {};
}

std::expected<void, std::string> remove_installed_files(const fs::path& root,
                                                        const extensions::ExtensionInstallReceipt& receipt,
                                                        bool purge_data) {
    for (const auto& entry : receipt.program_files) {
        if (auto removed = extensions::remove_extension_program_file(root, entry); !removed) return removed;
    }
    if (purge_data) {
        for (const auto entry : comfyui_data_entries()) {
            if (auto purged = purge_data_entry(root, entry); !purged) return purged;
        }
    }
    (void)extensions::prune_empty_directories(root);  // what stays holds the user's files
    (void)::rmdir(root.c_str());  // a root still holding files stays, by design
    return {};
}

}  // namespace

std::expected<ComfyUiStatus, std::string> uninstall_comfyui_extension(const fs::path& settings_path,
                                                                      ComfyUiRuntimeState& state, bool purge_data) {
    const auto managed = lock_comfyui_runtime_state(state);
    if (!managed) return std::unexpected(managed.error());
    if (*managed) return std::unexpected(std::string("ComfyUI 正在运行，请先停止后再卸载。"));
    const auto receipt = extensions::read_extension_install_receipt(comfyui_extension_id);
    if (!receipt) return std::unexpected(receipt.error());
    if (!*receipt) return std::unexpected(std::string("没有可卸载的 ComfyUI 扩展记录。"));
    if (!(*receipt)->installed_by_manager) return std::unexpected(std::string("这是关联的现有安装，请使用“移除关联”。"));

    const fs::path root((*receipt)->normalized_root);
    std::error_code error;
    if (fs::is_directory(root, error)) {
        if (auto removed = remove_installed_files(root, **receipt, purge_data); !removed)
            return std::unexpected(std::move(removed.error()));
    }
    if (auto deleted = extensions::delete_extension_install_receipt(comfyui_extension_id); !deleted)
        return std::unexpected(std::move(deleted.error()));
    discard_comfyui_settings(settings_path);
    return build_comfyui_status(settings_path, state);
}

}  // namespace vantorel::comfyui
