#include "platform/asset_scope.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "platform/path_components.hpp"
#include "platform/unique_fd.hpp"

namespace vantorel::platform {

namespace fs = std::filesystem;

namespace {

std::expected<fs::path, std::string> canonical_of(const fs::path& path) {
    if (path.empty() || !path.is_absolute()) return std::unexpected("not an absolute path: " + path.string());
    std::error_code ec;
    fs::path resolved = fs::canonical(path, ec);
    if (ec) return std::unexpected("cannot resolve " + path.string() + ": " + ec.message());
    return resolved;
}

// Set once openat2 answered ENOSYS: the kernel is older than 5.6, and the walk is used from then on.
std::atomic<bool> openat2_missing{false};

constexpr int file_flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;

// One component at a time from `folder`, never following a link. Directories are opened as
// O_PATH, which needs no read permission; with O_NOFOLLOW a link would come back as the link
// itself, so each step is checked to be a folder.
int open_by_walk(int folder, const fs::path& relative) {
    std::vector<std::string> parts;
    for (const auto& part : relative) {
        // A checked path below its folder has only plain names.
        if (part.empty() || part == ".." || part == "." || part == "/") {
            errno = EXDEV;
            return -1;
        }
        parts.push_back(part.string());
    }
    if (parts.empty()) {
        errno = ENOENT;
        return -1;
    }
    UniqueFd current;
    int at = folder;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        UniqueFd next(::openat(at, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) return -1;
        struct stat st{};
        if (::fstat(next.get(), &st) != 0) return -1;
        if (!S_ISDIR(st.st_mode)) {
            errno = ELOOP;
            return -1;
        }
        current = std::move(next);
        at = current.get();
    }
    return ::openat(at, parts.back().c_str(), file_flags);
}

// Opens `relative` beneath the folder `folder`; no link anywhere on the way is followed.
int open_beneath(int folder, const fs::path& relative, BeneathOpen method) {
    if (method == BeneathOpen::Automatic && !openat2_missing.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = static_cast<std::uint64_t>(file_flags);
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        const long fd = ::syscall(SYS_openat2, folder, relative.c_str(), &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        // Without the call (or where a sandbox forbids it) the walk gives the same answer.
        if (errno == ENOSYS) openat2_missing.store(true, std::memory_order_relaxed);
        if (errno != ENOSYS && errno != EPERM) return -1;
    }
    return open_by_walk(folder, relative);
}

}  // namespace

// The folder's canonical form, once the test refusals and the folder itself are checked.
std::expected<fs::path, std::string> AssetScope::checked_folder(const fs::path& folder) const {
    {
        std::shared_lock lock(mutex_);
        if (refusal_) return std::unexpected(*refusal_);
    }
    auto resolved = canonical_of(folder);
    if (!resolved) return std::unexpected(resolved.error());
    std::error_code ec;
    if (!fs::is_directory(*resolved, ec)) return std::unexpected("not a folder: " + folder.string());
    std::shared_lock lock(mutex_);
    if (auto refused = path_refusals_.find(*resolved); refused != path_refusals_.end())
        return std::unexpected(refused->second);
    return resolved;
}

std::expected<void, std::string> AssetScope::allow_directory(const fs::path& folder) {
    auto resolved = checked_folder(folder);
    if (!resolved) return std::unexpected(resolved.error());
    std::unique_lock lock(mutex_);
    if (std::ranges::find(folders_, *resolved) == folders_.end()) folders_.push_back(std::move(*resolved));
    return {};
}

std::expected<void, std::string> AssetScope::allow_directory_without_subfolders(const fs::path& folder) {
    auto resolved = checked_folder(folder);
    if (!resolved) return std::unexpected(resolved.error());
    std::unique_lock lock(mutex_);
    if (std::ranges::find(shallow_folders_, *resolved) == shallow_folders_.end())
        shallow_folders_.push_back(std::move(*resolved));
    return {};
}

std::expected<void, std::string> AssetScope::allow_file(const fs::path& file) {
    {
        std::shared_lock lock(mutex_);
        if (refusal_) return std::unexpected(*refusal_);
    }
    auto resolved = canonical_of(file);
    if (!resolved) return std::unexpected(resolved.error());
    std::error_code ec;
    if (!fs::is_regular_file(*resolved, ec)) return std::unexpected("not a file: " + file.string());
    std::unique_lock lock(mutex_);
    if (auto refused = path_refusals_.find(*resolved); refused != path_refusals_.end())
        return std::unexpected(refused->second);
    if (std::ranges::find(files_, *resolved) == files_.end()) files_.push_back(std::move(*resolved));
    return {};
}

std::expected<AssetScope::Checked, std::string> AssetScope::check(const fs::path& path) const {
    const std::string refused = "asset not allowed: " + path.string();
    auto resolved = canonical_of(path);
    if (!resolved) return std::unexpected(refused);
    std::error_code ec;
    if (!fs::is_regular_file(*resolved, ec)) return std::unexpected(refused);
    std::shared_lock lock(mutex_);
    if (std::ranges::find(files_, *resolved) != files_.end()) return Checked{*resolved, resolved->parent_path()};
    const auto folder = std::ranges::find_if(folders_, [&](const fs::path& f) { return lies_inside(f, *resolved); });
    if (folder != folders_.end()) return Checked{*resolved, *folder};
    const auto parent = resolved->parent_path();
    if (std::ranges::find(shallow_folders_, parent) != shallow_folders_.end()) return Checked{*resolved, parent};
    return std::unexpected(refused);
}

std::expected<OpenedAsset, std::string> AssetScope::open(const fs::path& path) const {
    auto checked = check(path);
    if (!checked) return std::unexpected(checked.error());
    std::function<void(const fs::path&)> hook;
    BeneathOpen method = BeneathOpen::Automatic;
    {
        std::shared_lock lock(mutex_);
        hook = before_open_;
        method = open_method_;
    }
    if (hook) hook(checked->path);

    const auto failed = [&](int error) {
        return std::unexpected("cannot open " + checked->path.string() + ": " + std::strerror(error));
    };
    const UniqueFd folder(::open(checked->anchor.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return failed(errno);
    UniqueFd file(open_beneath(folder.get(), checked->path.lexically_relative(checked->anchor), method));
    if (!file.valid()) return failed(errno);
    struct stat st{};
    if (::fstat(file.get(), &st) != 0) return failed(errno);
    if (!S_ISREG(st.st_mode)) return std::unexpected("asset not allowed: " + path.string());
    // O_NONBLOCK only kept a swapped-in pipe from stalling the open.
    if (const int flags = ::fcntl(file.get(), F_GETFL); flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
    return OpenedAsset{std::move(file), std::move(checked->path), static_cast<std::uint64_t>(st.st_size)};
}

std::vector<fs::path> AssetScope::allowed_directories() const {
    std::shared_lock lock(mutex_);
    return folders_;
}

std::vector<fs::path> AssetScope::allowed_directories_without_subfolders() const {
    std::shared_lock lock(mutex_);
    return shallow_folders_;
}

void AssetScope::refuse_for_test(std::optional<std::string> text) {
    std::unique_lock lock(mutex_);
    refusal_ = std::move(text);
}

std::vector<fs::path> AssetScope::allowed_files() const {
    std::shared_lock lock(mutex_);
    return files_;
}

void AssetScope::refuse_path_for_test(const fs::path& path, std::string text) {
    std::error_code ec;
    fs::path resolved = fs::canonical(path, ec);
    if (ec) resolved = path;
    std::unique_lock lock(mutex_);
    path_refusals_[resolved] = std::move(text);
}

bool AssetScope::is_allowed(const fs::path& path) const { return check(path).has_value(); }

void AssetScope::before_open_for_test(std::function<void(const fs::path&)> hook) {
    std::unique_lock lock(mutex_);
    before_open_ = std::move(hook);
}

void AssetScope::open_method_for_test(BeneathOpen method) {
    std::unique_lock lock(mutex_);
    open_method_ = method;
}

}  // namespace vantorel::platform
