#include "extensions/program_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "platform/unique_fd.hpp"

namespace vantorel::extensions {

namespace {

std::unexpected<std::string> removal_failure(int error) {
    return std::unexpected("无法删除安装文件：" + base::error_text(std::error_code(error, std::generic_category())));
}

std::unexpected<std::string> refused() { return std::unexpected(std::string(bad_program_file_message)); }

// The entry's parts, or none when the entry is not a plain relative path.
std::optional<std::vector<std::string>> entry_parts(std::string_view entry) {
    std::string text(base::trim_unicode_whitespace(entry));
    std::replace(text.begin(), text.end(), '\\', '/');
    if (text.empty() || text.front() == '/') return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = text.find('/', start);
        std::string part = text.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == "." || part == ".." || part.find(':') != std::string::npos) return std::nullopt;
        parts.push_back(std::move(part));
        if (slash == std::string::npos) return parts;
        start = slash + 1;
    }
}

bool is_link_at(int folder, const std::string& name) {
    struct stat info {};
    return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

int open_folder_at(int folder, const char* name) {
    int fd;
    do {
        fd = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Whether the entry at `name` inside `folder` is a real folder, links not followed.
bool is_real_folder_at(int folder, const dirent& entry) {
    if (entry.d_type == DT_DIR) return true;
    if (entry.d_type != DT_UNKNOWN) return false;
    struct stat info {};
    return ::fstatat(folder, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

// Prunes the folder open at `fd` (which it takes over); answers whether it is empty afterwards.
bool prune_open_folder(int fd) {
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        ::close(fd);
        return false;
    }
    const int folder = ::dirfd(listing);
    bool empty = true;
    std::vector<std::string> subfolders;
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (is_real_folder_at(folder, *entry)) {
            subfolders.emplace_back(name);
        } else {
            empty = false;  // a file, a link or anything else stays
        }
    }
    if (errno != 0) empty = false;  // a listing cut short: something may be left unseen
    for (const auto& name : subfolders) {
        const int child = open_folder_at(folder, name.c_str());
        // A folder swapped for a link since the listing fails to open and stays.
        if (child < 0 || !prune_open_folder(child) || ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0) empty = false;
    }
    ::closedir(listing);
    return empty;
}

}  // namespace

std::expected<void, std::string> remove_extension_program_file(const std::filesystem::path& root,
                                                               std::string_view entry) {
    const auto parts = entry_parts(entry);
    if (!parts) return refused();
    auto opened = base::open_file(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!opened) {
        if (opened.error() == std::errc::no_such_file_or_directory) return {};
        return removal_failure(opened.error().value());
    }
    platform::UniqueFd folder = std::move(*opened);
    for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
        const std::string& name = (*parts)[i];
        const int next = open_folder_at(folder.get(), name.c_str());
        if (next < 0) {
            const int error = errno;
            if (error == ENOENT) return {};  // nothing below a missing folder to remove
            if ((error == ELOOP || error == ENOTDIR) && is_link_at(folder.get(), name)) return refused();
            return removal_failure(error);
        }
        folder = platform::UniqueFd(next);
    }
    if (::unlinkat(folder.get(), parts->back().c_str(), 0) != 0 && errno != ENOENT) return removal_failure(errno);
    return {};
}

bool prune_empty_directories(const std::filesystem::path& folder) {
    auto opened = base::open_file(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!opened) return false;
    if (!prune_open_folder(opened->release())) return false;
    // rmdir never removes a link named `folder`, nor what it points at.
    return ::rmdir(folder.c_str()) == 0;
}

std::optional<std::filesystem::file_status> extension_data_entry_status(const std::filesystem::path& root,
                                                                        std::string_view entry) {
    namespace fs = std::filesystem;
    const auto parts = entry_parts(entry);
    if (!parts) return std::nullopt;
    fs::path at = root;
    std::error_code error;
    for (std::size_t i = 0; i < parts->size(); ++i) {
        if (i > 0) {
            const auto on_the_way = fs::symlink_status(at, error);
            if (error || on_the_way.type() != fs::file_type::directory) return std::nullopt;
        }
        at /= (*parts)[i];
    }
    const auto status = fs::symlink_status(at, error);
    if (error || status.type() == fs::file_type::not_found) return std::nullopt;
    return status;
}

}  // namespace vantorel::extensions
