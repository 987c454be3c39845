// Signals a process the test knows only by a recorded id (a fake's record, a pid file).
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "support/scratch_dir.hpp"

namespace vantorel::test {

// Sends `signal` to `pid` only while that id still names a process whose command line contains
// `marker` (the test's own folder or program): the id of a process that has ended may already
// belong to an unrelated one, such as another test's child. The check and the signal go through
// one pidfd, so the process checked is the one signalled. True when the signal was sent.
inline bool signal_recorded_process(pid_t pid, int signal, std::string_view marker) {
    if (pid <= 0) return false;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return false;
    // Read after the pidfd is held: while that process lives its id cannot pass to another, and
    // when it has ended, the signal below reaches nobody.
    const std::string cmdline = ScratchDir::read("/proc/" + std::to_string(pid) + "/cmdline");
    const bool sent = cmdline.find(marker) != std::string::npos &&
                      ::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0) == 0;
    ::close(fd);
    return sent;
}

}  // namespace vantorel::test
