#include "platform/contained_folder.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace vantorel::platform {

namespace fs = std::filesystem;

namespace {

std::error_code errno_code(int value) { return {value, std::generic_category()}; }

// 1: openat2 works, 0: not yet known, -1: the kernel (or a sandbox) refuses it.
std::atomic<int> openat2_state{0};

// Opens one component (no separator) of the folder `parent` as a folder, never through a link.
std::expected<UniqueFd, std::error_code> open_component(int parent, const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return std::unexpected(errno_code(EXDEV));
    if (openat2_state.load(std::memory_order_relaxed) >= 0) {
        open_how how{};
        how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        const long fd = ::syscall(SYS_openat2, parent, name.c_str(), &how, sizeof how);
        if (fd >= 0) {
            openat2_state.store(1, std::memory_order_relaxed);
            return UniqueFd(static_cast<int>(fd));
        }
        const int error = errno;
        if (error != ENOSYS && !(error == EPERM && openat2_state.load() == 0)) return std::unexpected(errno_code(error));
        openat2_state.store(-1, std::memory_order_relaxed);
    }
    // The same resolution by hand: a single component opened without following a link.
    const int fd = ::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    const int error = errno;
    if (error == ENOTDIR) {
        struct stat info {};
        if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
            return std::unexpected(errno_code(ELOOP));
    }
    return std::unexpected(errno_code(error));
}

// The components of `folder` below `root`, compared lexically; none when it is not inside.
std::optional<std::vector<std::string>> components_below(const fs::path& root, const fs::path& folder) {
    const fs::path base = root.lexically_normal();
    const fs::path wanted = folder.lexically_normal();
    auto b = base.begin();
    auto w = wanted.begin();
    for (; b != base.end(); ++b) {
        if (b->empty()) continue;  // the empty last element of a trailing separator
        while (w != wanted.end() && w->empty()) ++w;
        if (w == wanted.end() || *b != *w) return std::nullopt;
        ++w;
    }
    std::vector<std::string> parts;
    for (; w != wanted.end(); ++w) {
        if (w->empty() || *w == ".") continue;
        if (*w == "..") return std::nullopt;
        parts.push_back(w->string());
    }
    return parts;
}

}  // namespace

ContainedFolder::ContainedFolder(fs::path path, UniqueFd fd)
    : path_(std::move(path)), fd_(std::make_shared<UniqueFd>(std::move(fd))) {}

fs::path ContainedFolder::entry(const fs::path& name) const {
    return fs::path("/proc/self/fd") / std::to_string(fd_->get()) / name;
}

std::expected<ContainedFolder, std::error_code> open_contained_folder(const fs::path& root, const fs::path& folder,
                                                                      bool create) {
    if (root.empty() || !root.is_absolute() || !folder.is_absolute()) return std::unexpected(errno_code(EXDEV));
    auto parts = components_below(root, folder);
    fs::path base = root;
    if (!parts) {
        // The folder may name the root by its resolved path instead.
        std::error_code ec;
        base = fs::canonical(root, ec);
        if (ec) return std::unexpected(errno_code(EXDEV));
        parts = components_below(base, folder);
        if (!parts) return std::unexpected(errno_code(EXDEV));
    }
    const int root_fd = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0) {
        const int error = errno;
        if (!create || error != ENOENT) return std::unexpected(errno_code(error));
        std::error_code made;
        fs::create_directories(base, made);
        if (made) return std::unexpected(made);
        return open_contained_folder(root, folder, false);
    }
    UniqueFd current(root_fd);
    // The whole way in one call where openat2 works: the same rules as component by component
    // (nothing above the root, no link anywhere), one resolution instead of one per folder. A
    // missing folder that is to be made goes the component walk, which makes it.
    if (!parts->empty() && openat2_state.load(std::memory_order_relaxed) > 0) {
        std::string below;
        for (const auto& part : *parts) {
            if (!below.empty()) below.push_back('/');
            below += part;
        }
        open_how how{};
        how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        const long fd = ::syscall(SYS_openat2, current.get(), below.c_str(), &how, sizeof how);
        if (fd >= 0) return ContainedFolder(folder, UniqueFd(static_cast<int>(fd)));
        const int error = errno;
        if (!(create && error == ENOENT) && error != ENOSYS && error != EPERM && error != EAGAIN)
            return std::unexpected(errno_code(error));
    }
    for (const auto& part : *parts) {
        auto next = open_component(current.get(), part);
        if (!next && create && next.error() == std::errc::no_such_file_or_directory) {
            if (::mkdirat(current.get(), part.c_str(), 0755) != 0 && errno != EEXIST)
                return std::unexpected(errno_code(errno));
            next = open_component(current.get(), part);
        }
        if (!next) return std::unexpected(next.error());
        current = std::move(*next);
    }
    return ContainedFolder(folder, std::move(current));
}

void use_component_walk_for_test(bool on) { openat2_state.store(on ? -1 : 0); }

bool leads_outside(const std::error_code& error) {
    return error == std::errc::cross_device_link || error == std::errc::too_many_symbolic_link_levels ||
           error == std::errc::not_a_directory;
}

}  // namespace vantorel::platform
