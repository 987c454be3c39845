#include "extensions/install_receipts.hpp"

#include <fcntl.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "base/file_io.hpp"
#include "base/folder_layout.hpp"

namespace vantorel::extensions {

namespace fs = std::filesystem;

VANTOREL_RECORD_TABLE(ExtensionInstallReceipt,
                      VANTOREL_FIELD(extension_id, "extensionId", Required),
                      VANTOREL_FIELD(variant, "variant", Required),
                      VANTOREL_FIELD(version, "version", Required),
                      VANTOREL_FIELD(installed_by_manager, "installedByManager", Required),
                      VANTOREL_FIELD(install_root, "installRoot", Required),
                      VANTOREL_FIELD(normalized_root, "normalizedRoot", Required),
                      VANTOREL_FIELD(archive_bytes, "archiveBytes", Required),
                      VANTOREL_FIELD(program_files, "programFiles", Required),
                      VANTOREL_FIELD(data_directories, "dataDirectories", Defaulted),
                      VANTOREL_FIELD(installed_at, "installedAt", Required))

namespace {

bool is_valid_extension_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (const char c : id) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    return true;
}

std::string with_cause(std::string_view message, std::string_view cause) {
    std::string text(message);
    text += cause;
    return text;
}

}  // namespace

std::expected<fs::path, std::string> extension_receipt_path(std::string_view extension_id) {
    if (!is_valid_extension_id(extension_id)) return std::unexpected(std::string(invalid_extension_id_message));
    return base::manager_config_dir() / "extensions" / (std::string(extension_id) + ".json");
}

std::expected<std::optional<ExtensionInstallReceipt>, std::string> read_extension_install_receipt(
    std::string_view extension_id) {
    auto path = extension_receipt_path(extension_id);
    if (!path) return std::unexpected(std::move(path.error()));
    auto bytes = base::read_file_bytes(*path);
    if (!bytes) {
        // A file where the "extensions" folder belongs means no receipt either: the writer then
        // reports why none can be kept there.
        if (bytes.error() == std::errc::no_such_file_or_directory || bytes.error() == std::errc::not_a_directory)
            return std::optional<ExtensionInstallReceipt>{};
        return std::unexpected(with_cause("无法读取扩展安装信息：", base::error_text(bytes.error())));
    }
    auto receipt = json::from_text<ExtensionInstallReceipt>(*bytes);
    if (!receipt) return std::unexpected(std::string(damaged_receipt_message));
    if (receipt->extension_id != extension_id) return std::unexpected(std::string(inconsistent_receipt_message));
    return std::optional<ExtensionInstallReceipt>(std::move(*receipt));
}

std::expected<void, std::string> delete_extension_install_receipt(std::string_view extension_id) {
    auto path = extension_receipt_path(extension_id);
    if (!path) return std::unexpected(std::move(path.error()));
    std::error_code error;
    fs::remove(*path, error);  // false without an error when nothing was there
    if (error) return std::unexpected(with_cause("无法删除扩展安装信息：", base::error_text(error)));
    return {};
}

std::expected<void, std::string> write_extension_install_receipt(const ExtensionInstallReceipt& receipt) {
    auto path = extension_receipt_path(receipt.extension_id);
    if (!path) return std::unexpected(std::move(path.error()));
    std::error_code error;
    fs::create_directories(path->parent_path(), error);
    if (error) return std::unexpected(with_cause("无法创建扩展记录目录：", base::error_text(error)));
    const std::string text = json::to_pretty(receipt);
    fs::path temporary = *path;
    temporary.replace_extension(".json.tmp");
    {
        auto file = base::open_file(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (!file) return std::unexpected(with_cause("无法写入扩展安装信息：", base::error_text(file.error())));
        if (auto written = base::write_all(file->get(), temporary, text); !written)
            return std::unexpected(with_cause("无法写入扩展安装信息：", base::error_text(written.error())));
        // Flushed before the rename, so that a crash never leaves a torn receipt in its place.
        if (auto synced = base::sync_fd(file->get(), temporary); !synced)
            return std::unexpected(with_cause("无法写入扩展安装信息：", base::error_text(synced.error())));
    }
    if (auto renamed = base::rename_replacing(temporary, *path); !renamed)
        return std::unexpected(with_cause("无法保存扩展安装信息：", base::error_text(renamed.error())));
    return {};
}

}  // namespace vantorel::extensions
