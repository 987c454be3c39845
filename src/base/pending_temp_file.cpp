/*
 * Keeps a temporary file's path in a move-only guard whose destructor deletes the file unless the
 * path has been taken out first. The commit functions and write_file_atomically rename the file
 * onto its target and empty the guard once the rename has succeeded, so an early error return
 * deletes the file by itself. Both ways of creating a file go through create_temp_file, which
 * pairs the guard with the open descriptor.
 */
#include "base/pending_temp_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "base/file_utils.hpp"
#include "base/temp_names.hpp"

namespace vantorel::base {

PendingTempFile& PendingTempFile::operator=(PendingTempFile&& other) noexcept {
    if (this != &other) {
        // The file held so far is deleted before the other path is taken over. Without the check
        // for self-assignment this would delete the very file being kept.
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
    // On failure path_ is still set, so the by-value parameter deletes the temporary file when it
    // is destroyed.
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

namespace {

struct CreateFailure {
    AtomicWriteStep step;
    std::error_code error;
};

// A new temporary file under the first free name that `next_path` gives within `attempts` tries
// (0: no limit), created exclusively and open for writing.
std::expected<TempFileBeside, CreateFailure> create_temp_file(const std::function<std::filesystem::path()>& next_path,
                                                              int attempts, unsigned mode) {
    for (int attempt = 0; attempts == 0 || attempt < attempts; ++attempt) {
        auto temp_path = next_path();
        auto file = open_file(temp_path, O_WRONLY | O_CREAT | O_EXCL, mode);
        // The guard is built only after the exclusive create has succeeded, so a taken name that
        // belongs to someone else is not deleted.
        if (file) return TempFileBeside{PendingTempFile(std::move(temp_path)), std::move(*file)};
        // Only a taken name leads to another try; with attempts = 3 and three taken names the loop
        // ends in no_free_name.
        if (file.error() != std::errc::file_exists)
            return std::unexpected(CreateFailure{AtomicWriteStep::create, file.error()});
    }
    return std::unexpected(CreateFailure{AtomicWriteStep::no_free_name, std::make_error_code(std::errc::file_exists)});
}

std::function<std::filesystem::path()> numbered_beside(const std::filesystem::path& target) {
    // Folder and name are captured by value, so the returned function does not depend on the
    // target reference.
    return [folder = target.parent_path(), name = target.filename().native()] {
        return numbered_temp_path(folder, name);
    };
}

}  // namespace

std::expected<TempFileBeside, std::string> create_temp_file_beside(const std::filesystem::path& target) {
    auto temp = create_temp_file(numbered_beside(target), 0, 0666);
    if (!temp) return std::unexpected(error_text(temp.error().error));
    return std::move(*temp);
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                      const AtomicWriteOptions& options) {
    const auto failed = [&options](AtomicWriteStep step, std::error_code error) {
        std::string text = error_text(error);
        return std::unexpected(options.failure_text ? options.failure_text(step, text) : std::move(text));
    };
    auto temp = create_temp_file(options.temp_path ? options.temp_path : numbered_beside(target), options.attempts,
                                 options.mode);
    if (!temp) return failed(temp.error().step, temp.error().error);
    const std::filesystem::path temp_path = *temp->guard.path();
    if (auto written = write_all(temp->file.get(), temp_path, bytes); !written)
        return failed(AtomicWriteStep::write, written.error());
    if (auto synced = sync_fd(temp->file.get(), temp_path); !synced)
        return failed(AtomicWriteStep::sync_file, synced.error());
    // The condition calls close first, so the file is closed before the rename whatever the option
    // says.
    if (auto closed = temp->file.close(); !closed && !options.ignore_late_failures)
        return failed(AtomicWriteStep::close, closed.error());
    if (options.before_rename && !options.before_rename(temp_path)) {
        temp->guard.release();
        return {};
    }
    if (auto renamed = rename_replacing(temp_path, target); !renamed)
        return failed(AtomicWriteStep::rename, renamed.error());
    // The rename has used up the temporary name. Releasing before the folder flush keeps the guard
    // from unlinking that name later, even when the flush fails and the write reports an error
    // with the new content already in place.
    temp->guard.release();
    if (auto synced = sync_folder(target.parent_path()); !synced && !options.ignore_late_failures)
        return failed(AtomicWriteStep::sync_folder, synced.error());
    return {};
}

}  // namespace vantorel::base
