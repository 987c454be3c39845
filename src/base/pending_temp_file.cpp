#include "base/pending_temp_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "base/file_utils.hpp"
#include "base/temp_names.hpp"

namespace vantorel::base {

PendingTempFile& PendingTempFile::operator=(PendingTempFile&& other) noexcept {
    if (this != &other) {
        discard();
        path_ = std::exchange(other.path_, std::nullopt);
    }
    return *this;
}

PendingTempFile::~PendingTempFile() { discard(); }

void PendingTempFile::discard() {
    if (!path_) return;
    // A file that cannot be deleted is left behind; the owner has already failed.
    ::unlink(path_->c_str());
    path_.reset();
}

std::expected<void, std::string> commit_temp_file_replacing(PendingTempFile temp, const std::filesystem::path& target) {
    if (!temp.path_) return std::unexpected(std::string("临时文件已提交。"));
    if (auto renamed = rename_replacing(*temp.path_, target); !renamed) return std::unexpected(error_text(renamed.error()));
    temp.path_.reset();
    return {};
}

std::expected<void, std::string> commit_temp_file_no_replace(PendingTempFile temp, const std::filesystem::path& target) {
    if (!temp.path_) return std::unexpected(std::string("临时下载文件已被提交"));
    if (auto renamed = rename_no_replace(*temp.path_, target); !renamed) return std::unexpected(error_text(renamed.error()));
    temp.path_.reset();
    return {};
}

std::expected<TempFileBeside, std::string> create_temp_file_beside(const std::filesystem::path& target) {
    const auto folder = target.parent_path();
    const std::string name = target.filename().native();
    while (true) {
        const auto temp_path = numbered_temp_path(folder, name);
        auto file = open_file(temp_path, O_WRONLY | O_CREAT | O_EXCL);
        if (file) return TempFileBeside{PendingTempFile(temp_path), std::move(*file)};
        if (file.error() != std::errc::file_exists) return std::unexpected(error_text(file.error()));
    }
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
    auto temp = create_temp_file_beside(target);
    if (!temp) return std::unexpected(temp.error());
    const auto& temp_path = *temp->guard.path();
    if (auto written = write_all(temp->file.get(), temp_path, bytes); !written)
        return std::unexpected(error_text(written.error()));
    if (auto synced = sync_fd(temp->file.get(), temp_path); !synced) return std::unexpected(error_text(synced.error()));
    if (auto closed = temp->file.close(); !closed) return std::unexpected(error_text(closed.error()));
    if (auto committed = commit_temp_file_replacing(std::move(temp->guard), target); !committed)
        return std::unexpected(committed.error());
    if (auto synced = sync_folder(target.parent_path()); !synced) return std::unexpected(error_text(synced.error()));
    return {};
}

}  // namespace vantorel::base
