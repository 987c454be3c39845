/*
 * Gives access to the files of one directory through a descriptor that stays open, not through its
 * path. A folder is opened from the package path, other paths are reduced to bare entry names in
 * it, and those names go to the *at system calls. Renaming or replacing the directory's path
 * afterwards therefore does not redirect later operations. Failures come back as errno text, false
 * or no value.
 */
#include "updater/update_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/random_hex.hpp"
#include "platform/errno_text.hpp"

namespace vantorel::updater {

namespace {

// A slash would let openat walk out of the held folder, and "." and ".." name directories, so none
// of these count as an entry name.
bool is_plain_name(const std::filesystem::path& name) {
    const std::string text = name.string();
    return !text.empty() && text != "." && text != ".." && text.find('/') == std::string::npos;
}

// A write may take fewer bytes than offered, so the rest is offered again. After false, errno
// still belongs to the failed write; replace_file relies on that.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

// O_NONBLOCK keeps the open from hanging on a FIFO that has no reader; O_NOFOLLOW makes it fail
// when the last component is a link.
constexpr int write_flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

}  // namespace

std::string system_error_text(int error_number) { return platform::errno_text(error_number); }

std::expected<UpdateFolder, std::string> UpdateFolder::open_for(const std::filesystem::path& package) {
    const std::filesystem::path folder = package.parent_path();
    // A bare "update.msi" has no parent path and is refused with EINVAL instead of meaning the
    // working folder.
    if (folder.empty() || !is_plain_name(package.filename())) return std::unexpected(system_error_text(EINVAL));
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(system_error_text(errno));
    return UpdateFolder(platform::UniqueFd(fd));
}

std::optional<std::string> UpdateFolder::name_in_folder(const std::filesystem::path& path) const {
    const std::filesystem::path parent = path.parent_path();
    if (parent.empty() || !is_plain_name(path.filename())) return std::nullopt;
    // Links are followed here, unlike in open_for, because the path's spelling does not matter:
    // the identity comparison below decides.
    const platform::UniqueFd other(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat mine{}, theirs{};
    if (other.get() < 0 || ::fstat(other.get(), &theirs) != 0 || ::fstat(folder_.get(), &mine) != 0) return std::nullopt;
    // Inode numbers repeat across file systems, so the device must match as well.
    if (mine.st_dev != theirs.st_dev || mine.st_ino != theirs.st_ino) return std::nullopt;
    return path.filename().string();
}

bool UpdateFolder::is_regular_file(const std::string& name) const {
    struct stat info{};
    return ::fstatat(folder_.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
}

std::expected<void, std::string> UpdateFolder::empty_file(const std::string& name) const {
    struct stat info{};
    int fd = -1;
    if (::fstatat(folder_.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(info.st_mode)) return std::unexpected(system_error_text(EEXIST));
        // Without O_CREAT this fails if the file vanished after the check; the other branch uses
        // O_EXCL and fails if one appeared.
        fd = ::openat(folder_.get(), name.c_str(), write_flags | O_TRUNC);
    } else if (errno == ENOENT) {
        fd = ::openat(folder_.get(), name.c_str(), write_flags | O_CREAT | O_EXCL, 0644);
    } else {
        return std::unexpected(system_error_text(errno));
    }
    if (fd < 0) return std::unexpected(system_error_text(errno));
    ::close(fd);
    return {};
}

bool UpdateFolder::append(const std::string& name, std::string_view text) const {
    struct stat info{};
    if (::fstatat(folder_.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(info.st_mode)) return false;
    const platform::UniqueFd fd(::openat(folder_.get(), name.c_str(), write_flags | O_APPEND | O_CREAT, 0644));
    // The name may have changed since the first check, so the descriptor actually opened is
    // checked before anything is written.
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    return write_all(fd.get(), text);
}

bool UpdateFolder::remove_regular_file(const std::string& name) const {
    return is_regular_file(name) && ::unlinkat(folder_.get(), name.c_str(), 0) == 0;
}

std::expected<void, std::string> UpdateFolder::replace_file(const std::string& name, std::string_view bytes) const {
    const auto suffix = base::random_hex_16();
    if (!suffix) return std::unexpected(suffix.error());
    const std::string temporary = "." + name + "." + *suffix + ".tmp";
    const int fd = ::openat(folder_.get(), temporary.c_str(), write_flags | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return std::unexpected(system_error_text(errno));
    // The data is flushed before the rename, so the final name is not given to bytes still waiting
    // to reach the disk.
    const bool written = write_all(fd, bytes) && ::fsync(fd) == 0;
    // Saved at once because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (!written || ::renameat(folder_.get(), temporary.c_str(), folder_.get(), name.c_str()) != 0) {
        const int failure = written ? errno : error;
        // The temporary name is ours alone; nothing else can be lost by removing it.
        (void)::unlinkat(folder_.get(), temporary.c_str(), 0);
        return std::unexpected(system_error_text(failure));
    }
    return {};
}

std::expected<platform::UniqueFd, std::string> UpdateFolder::open_regular_for_reading(const std::string& name) const {
    // O_NONBLOCK lets a FIFO open at once, so that the type check below can refuse it instead of
    // the helper waiting for a writer.
    platform::UniqueFd fd(::openat(folder_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return std::unexpected(system_error_text(errno));
    struct stat info{};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(system_error_text(errno));
    if (!S_ISREG(info.st_mode)) return std::unexpected(system_error_text(EINVAL));
    return fd;
}

}  // namespace vantorel::updater
