// A child process known by a handle that cannot outlive it.
//
// A bare process id is reused by the kernel once the process has been reaped, so a map of ids
// kept across the process's life could later name an unrelated program. A TrackedProcess holds a
// pidfd opened right after the spawn: it keeps referring to that exact process, and tells
// whether it is still running, whatever happens to the id afterwards.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>

namespace vantorel::platform {

class TrackedProcess {
public:
    // Opens a pidfd for `pid` (call it right after spawning the child, before it can be reaped)
    // and records `process_group`, the group the child was placed in. Fails with the system's
    // text when the process does not exist or the kernel cannot give a pidfd.
    static std::expected<TrackedProcess, std::string> track(pid_t pid, pid_t process_group);

    TrackedProcess(TrackedProcess&& other) noexcept;
    TrackedProcess& operator=(TrackedProcess&& other) noexcept;
    TrackedProcess(const TrackedProcess&) = delete;
    TrackedProcess& operator=(const TrackedProcess&) = delete;
    ~TrackedProcess();

    pid_t pid() const { return pid_; }
    pid_t process_group() const { return process_group_; }
    // The owned pidfd, or -1 for a value that was moved from.
    int pidfd() const { return pidfd_; }

    // True while the process has not ended. Polls the pidfd without waiting; a value that was
    // moved from is never alive.
    bool alive() const;

private:
    TrackedProcess(pid_t pid, int pidfd, pid_t process_group)
        : pid_(pid), pidfd_(pidfd), process_group_(process_group) {}
    void close_fd() noexcept;

    pid_t pid_ = 0;
    int pidfd_ = -1;
    pid_t process_group_ = 0;
};

}  // namespace vantorel::platform
