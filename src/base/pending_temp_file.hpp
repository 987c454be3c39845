// A temporary file that is to become another file.
//
// It is created exclusively beside its target, filled by its owner through the owner's own
// handle and then committed by a rename: `commit_temp_file_replacing` replaces the target,
// `commit_temp_file_no_replace` refuses an existing one. Dropped while still pending, or after a
// failed commit, the temporary file is deleted.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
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
    // Gives the file up without deleting it: it stays where it is.
    std::optional<std::filesystem::path> release() { return std::exchange(path_, std::nullopt); }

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

// The steps of an atomic write that can fail.
enum class AtomicWriteStep {
    create,        // creating the temporary file
    no_free_name,  // every name tried was taken (the system's text is that of EEXIST)
    write,
    sync_file,     // flushing the temporary file
    close,
    rename,
    sync_folder,   // flushing the folder once the target is in place
};

// How a caller's atomic write differs from the usual one (the defaults).
struct AtomicWriteOptions {
    // Names the temporary file beside the target, once for each try; unset:
    // `.<target name>.<pid>.<n>.tmp`.
    std::function<std::filesystem::path()> temp_path;
    // How many names are tried while the one tried is taken; 0: until one is free.
    int attempts = 0;
    // The permission bits of the new file, before the umask.
    unsigned mode = 0666;
    // The text of a failed step, given the system's text; unset: the system's text alone.
    std::function<std::string(AtomicWriteStep step, const std::string& error)> failure_text;
    // Ignores a failed close of the flushed temporary file and a failed flush of the folder,
    // instead of failing the write (the folder is still flushed).
    bool ignore_late_failures = false;
    // Test seam, called with the flushed temporary file just before the rename: false stops
    // there, as a crash would, leaving the temporary file behind, and the write counts as done.
    std::function<bool(const std::filesystem::path& temp)> before_rename;
};

// Writes the bytes to a temporary file beside the target, flushes it, renames it over the target
// and flushes the folder, so that readers see either the old or the new content. A failure up to
// the rename leaves the target as it was and deletes the temporary file.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                      const AtomicWriteOptions& options = {});

}  // namespace vantorel::base
