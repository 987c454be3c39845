#include "library/store/library_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/folder_layout.hpp"
#include "base/library_context.hpp"
#include "base/lock_wait.hpp"
#include "library/store/change_journal.hpp"
#include "platform/errno_text.hpp"
#include "platform/unique_fd.hpp"

namespace vantorel::library {

namespace {

namespace fs = std::filesystem;

// The file locks held with the library lock; only the holder of its mutex touches them.
platform::UniqueFd& settings_lock_fd() {
    static platform::UniqueFd fd;
    return fd;
}
platform::UniqueFd& library_lock_fd() {
    static platform::UniqueFd fd;
    return fd;
}

thread_local bool holds_library_lock = false;

// Opens (creating it and its folder) the lock file; an invalid descriptor when that fails: the
// library lock then serialises this process only, and says so once.
platform::UniqueFd open_lock_file(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        static std::atomic<bool> told{false};
        if (!told.exchange(true))
            std::fprintf(stderr, "[library] cannot open the lock file %s: %s\n", path.c_str(),
                         platform::errno_text(errno).c_str());
    }
    return platform::UniqueFd(fd);
}

// flock, waiting until the deadline (none: as long as it takes). A descriptor that is not
// valid counts as locked.
bool lock_until(const platform::UniqueFd& fd, std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!fd.valid()) return true;
    if (!deadline) {
        while (::flock(fd.get(), LOCK_EX) != 0)
            if (errno != EINTR) return true;  // a file system without locks: this process only
        return true;
    }
    auto pause = std::chrono::milliseconds(1);
    while (true) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= *deadline) return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, *deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

bool acquire_file_locks(std::optional<std::chrono::steady_clock::time_point> deadline) {
    // The settings folder's lock first: it does not depend on the root, so two processes agree
    // on it even while one of them changes the root.
    platform::UniqueFd settings = open_lock_file(state_files_lock_path());
    if (!lock_until(settings, deadline)) return false;
    const base::LibraryContext context = base::current_library_context();
    platform::UniqueFd library = open_lock_file(library_lock_path(context.data_dir));
    if (!lock_until(library, deadline)) return false;
    settings_lock_fd() = std::move(settings);
    library_lock_fd() = std::move(library);
    holds_library_lock = true;
    resolve_left_journals(context);
    return true;
}

void release_file_locks() {
    holds_library_lock = false;
    library_lock_fd().reset();
    settings_lock_fd().reset();
}

const LockHooks library_lock_hooks{&acquire_file_locks, &release_file_locks};

}  // namespace

GuardedLock& resource_library_lock() {
    static GuardedLock& lock = []() -> GuardedLock& {
        static GuardedLock made;
        made.set_hooks(&library_lock_hooks);
        return made;
    }();
    return lock;
}

std::filesystem::path library_lock_path(const std::filesystem::path& data_dir) {
    return data_dir / "shared" / "records" / ".vantorel-library.lock";
}

std::filesystem::path state_files_lock_path() { return base::manager_config_dir() / ".vantorel-state.lock"; }

bool this_thread_holds_library_lock() { return holds_library_lock; }

std::optional<platform::UniqueFd> try_library_file_lock() {
    const base::LibraryContext context = base::current_library_context();
    platform::UniqueFd fd = open_lock_file(library_lock_path(context.data_dir));
    if (!fd.valid()) return fd;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
    return fd;
}

std::expected<GuardedLock::Lock, std::string> lock_resource_library_with_timeout(
    std::chrono::steady_clock::duration timeout) {
    return base::lock_with_timeout(resource_library_lock(), timeout);
}

std::expected<GuardedLock::Lock, std::string> local_resource_cache_lock_error(
    std::expected<GuardedLock::Lock, Poisoned> taken) {
    if (!taken) return std::unexpected(std::string("本地资源缓存正在更新"));
    return std::move(*taken);
}

}  // namespace vantorel::library
