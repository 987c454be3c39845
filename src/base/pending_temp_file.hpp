// A temporary file that is to become another file.
//
// It is created exclusively beside its target, filled by its owner through the owner's own
// handle and then committed by a rename: `commit_temp_file_replacing` replaces the target,
// `commit_temp_file_no_replace` refuses an existing one. Dropped while still pending, or after a
// failed commit, the temporary file is deleted.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/file_io.hpp"
#include "platform/unique_fd.hpp"

namespace vantorel::base {

class PendingTempFile {
public:
    // Takes over an existing temporary file (for example a download's partial file).
    explicit PendingTempFile(std::filesystem::path temp_path) : path_(std::move(temp_path)) {}
    PendingTempFile(PendingTempFile&& other) noexcept : path_(std::exchange(other.path_, std::nullopt)) {}
    PendingTempFile& operator=(PendingTempFile&& other) noexcept;
    PendingTempFile(const PendingTempFile&) = delete;
    PendingTempFile& operator=(const PendingTempFile&) = delete;
    ~PendingTempFile();

    // The temporary file while pending; none once committed.
    const std::optional<std::filesystem::path>& path() const { return path_; }

private:
    friend std::expected<void, std::string> commit_temp_file_replacing(PendingTempFile, const std::filesystem::path&);
    friend std::expected<void, std::string> commit_temp_file_no_replace(PendingTempFile, const std::filesystem::path&);

    void discard();

    std::optional<std::filesystem::path> path_;
};

// Renames the temporary file over the target; "临时文件已提交。" when it was committed already.
std::expected<void, std::string> commit_temp_file_replacing(PendingTempFile temp, const std::filesystem::path& target);
// Renames it onto a free target name only; "临时下载文件已被提交" when it was committed already.
std::expected<void, std::string> commit_temp_file_no_replace(PendingTempFile temp, const std::filesystem::path& target);

// A new temporary file in the target's folder, created exclusively and open for writing.
struct TempFileBeside {
    PendingTempFile guard;
    platform::UniqueFd file;
};
std::expected<TempFileBeside, std::string> create_temp_file_beside(const std::filesystem::path& target);

// Writes the bytes to a temporary file beside the target, flushes it, renames it over the target
// and flushes the folder, so that readers see either the old or the new content.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

}  // namespace vantorel::base
