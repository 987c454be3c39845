/*
 * Opens a pidfd for a process id, keeps it under a single owner and polls it to learn whether the
 * process has ended. A move hands the descriptor over and leaves -1 behind, so the destructor of
 * the source closes nothing.
 */
#include "platform/tracked_process.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "platform/errno_text.hpp"

namespace vantorel::platform {

namespace {

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    // Without the syscall number at build time, track fails with the system's text for ENOSYS.
    errno = ENOSYS;
    return -1;
#endif
}

}  // namespace

std::expected<TrackedProcess, std::string> TrackedProcess::track(pid_t pid, pid_t process_group) {
    if (pid <= 0) return std::unexpected(fmt::format("无效的进程号：{}", pid));
    const int fd = open_pidfd(pid);
    if (fd < 0) return std::unexpected(errno_text(errno));
    return TrackedProcess(pid, fd, process_group);
}

// Only the descriptor is taken away; the source still answers its old pid and process group.
TrackedProcess::TrackedProcess(TrackedProcess&& other) noexcept
    : pid_(other.pid_), pidfd_(std::exchange(other.pidfd_, -1)), process_group_(other.process_group_) {}

TrackedProcess& TrackedProcess::operator=(TrackedProcess&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far would leak if it were overwritten unclosed.
        close_fd();
        pid_ = other.pid_;
        pidfd_ = std::exchange(other.pidfd_, -1);
        process_group_ = other.process_group_;
    }
    return *this;
}

TrackedProcess::~TrackedProcess() { close_fd(); }

void TrackedProcess::close_fd() noexcept {
    if (pidfd_ >= 0) ::close(pidfd_);
    pidfd_ = -1;
}

bool TrackedProcess::alive() const {
    if (pidfd_ < 0) return false;
    pollfd p{pidfd_, POLLIN, 0};
    while (true) {
        const int n = ::poll(&p, 1, 0);
        if (n == 0) return true;  // not readable yet: the process has not ended
        if (n > 0) return false;  // readable (or hung up): the process has ended
        // Only an interrupted poll is repeated; another error counts as ended.
        if (errno != EINTR) return false;
    }
}

}  // namespace vantorel::platform
