// Low-level file access shared by the file routines: opening, whole-file reads,
// complete writes, flushes and the two kinds of rename, each answering the system's error.
//
// Every operation here goes through the failure seams below, so that tests can make a rename,
// a write or a flush fail where the real file system would not.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/unique_fd.hpp"

namespace vantorel::base {

// Failure seams for tests. A hook that is set may fail its operation; unset hooks do nothing.
struct FileFaults {
    // Called before every rename; a non-zero error fails the rename with it.
    std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
    // Called once per complete write; a value N lets N bytes through, after which the write fails
    // with "No space left on device".
    std::function<std::optional<std::size_t>(const std::filesystem::path& file)> write_capacity;
    // Called before every flush of a file or folder; a non-zero error fails the flush with it.
    std::function<std::error_code(const std::filesystem::path& path)> fsync;
};

// Installs the hooks for its lifetime (tests only; not meant to be nested across threads).
class ScopedFileFaults {
public:
    explicit ScopedFileFaults(FileFaults faults);
    ~ScopedFileFaults();
    ScopedFileFaults(const ScopedFileFaults&) = delete;
    ScopedFileFaults& operator=(const ScopedFileFaults&) = delete;

private:
    FileFaults faults_;
    const FileFaults* previous_;
};

// The display text of a system error (platform::errno_text for a bare error number).
std::string error_text(std::error_code error);

// Opens with open(2) flags and mode; EINTR is retried.
std::expected<platform::UniqueFd, std::error_code> open_file(const std::filesystem::path& path, int flags,
                                                            unsigned mode = 0666);

// The whole content of a regular file (links followed), at most `max_bytes` of it. The file is
// opened without blocking, so a FIFO in its place never hangs the reader; anything but a regular
// file fails (a folder with EISDIR, a FIFO or a device with EINVAL), and a file longer than the
// limit fails with EFBIG instead of filling the memory (a link to /dev/zero cannot either).
std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// The same without a size limit.
std::expected<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path);

// Writes every byte or fails; `path` names the file for the write seam.
std::expected<void, std::error_code> write_all(int fd, const std::filesystem::path& path, std::string_view bytes);

// Flushes an open file's data to the device.
std::expected<void, std::error_code> sync_fd(int fd, const std::filesystem::path& path);
// Flushes a folder's entries (after a rename into it).
std::expected<void, std::error_code> sync_folder(const std::filesystem::path& folder);

// rename(2): replaces an existing target.
std::expected<void, std::error_code> rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);
// Never replaces an existing target: renameat2 with RENAME_NOREPLACE, or link + unlink on a
// file system without it.
std::expected<void, std::error_code> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace vantorel::base
