#include "base/file_io.hpp"

#include <atomic>
#include <cerrno>
#include <limits>
#include <utility>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantorel::base {

namespace {

std::atomic<const FileFaults*> active_faults{nullptr};

std::error_code last_error() { return {errno, std::system_category()}; }

std::error_code injected_rename_error(const std::filesystem::path& from, const std::filesystem::path& to) {
    const FileFaults* faults = active_faults.load();
    if (faults && faults->rename) return faults->rename(from, to);
    return {};
}

}  // namespace

ScopedFileFaults::ScopedFileFaults(FileFaults faults) : faults_(std::move(faults)), previous_(active_faults.load()) {
    active_faults.store(&faults_);
}

ScopedFileFaults::~ScopedFileFaults() { active_faults.store(previous_); }

std::string error_text(std::error_code error) { return error.message(); }

std::expected<platform::UniqueFd, std::error_code> open_file(const std::filesystem::path& path, int flags,
                                                            unsigned mode) {
    while (true) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
        if (fd >= 0) return platform::UniqueFd(fd);
        if (errno != EINTR) return std::unexpected(last_error());
    }
}

std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
    auto file = open_file(path, O_RDONLY | O_NONBLOCK);
    if (!file) return std::unexpected(file.error());
    struct stat info {};
    if (::fstat(file->get(), &info) != 0) return std::unexpected(last_error());
    if (S_ISDIR(info.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    if (!S_ISREG(info.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    const auto too_large = std::make_error_code(std::errc::file_too_large);
    if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) return std::unexpected(too_large);
    std::string out;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(file->get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (n == 0) break;
        // A file that grows while it is read (or a /proc file that states no size) is held to the limit too.
        if (static_cast<std::size_t>(n) > max_bytes - out.size()) return std::unexpected(too_large);
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

std::expected<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path) {
    return read_regular_file(path, std::numeric_limits<std::size_t>::max());
}

std::expected<void, std::error_code> write_all(int fd, const std::filesystem::path& path, std::string_view bytes) {
    std::size_t allowed = bytes.size();
    bool limited = false;
    if (const FileFaults* faults = active_faults.load(); faults && faults->write_capacity) {
        if (auto capacity = faults->write_capacity(path); capacity && *capacity < allowed) {
            allowed = *capacity;
            limited = true;
        }
    }
    std::size_t written = 0;
    while (written < allowed) {
        const ssize_t n = ::write(fd, bytes.data() + written, allowed - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        written += static_cast<std::size_t>(n);
    }
    if (limited) return std::unexpected(std::error_code(ENOSPC, std::system_category()));
    return {};
}

std::expected<void, std::error_code> sync_fd(int fd, const std::filesystem::path& path) {
    if (const FileFaults* faults = active_faults.load(); faults && faults->fsync) {
        if (auto error = faults->fsync(path)) return std::unexpected(error);
    }
    if (::fsync(fd) != 0) return std::unexpected(last_error());
    return {};
}

std::expected<void, std::error_code> sync_folder(const std::filesystem::path& folder) {
    const std::filesystem::path target = folder.empty() ? std::filesystem::path(".") : folder;
    auto dir = open_file(target, O_RDONLY | O_DIRECTORY);
    if (!dir) return std::unexpected(dir.error());
    return sync_fd(dir->get(), target);
}

std::expected<void, std::error_code> rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (auto error = injected_rename_error(from, to)) return std::unexpected(error);
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
    return {};
}

std::expected<void, std::error_code> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (auto error = injected_rename_error(from, to)) return std::unexpected(error);
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(last_error());
    // The file system cannot refuse a target in a rename: a hard link can, and is then the
    // only name left once the source is unlinked.
    if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
    if (::unlink(from.c_str()) != 0) {
        const auto error = last_error();
        ::unlink(to.c_str());
        return std::unexpected(error);
    }
    return {};
}

}  // namespace vantorel::base
