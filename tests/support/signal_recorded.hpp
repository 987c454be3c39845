// Signals a process that a test knows only by its id: an id read from a fake's record, or a child
// that another thread reaps. Such an id outlives its process, and the system hands it to a new
// one within minutes (ids go up to 32768 here, and every test of every suite on the machine takes
// them), maybe a program another test waits for.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "support/scratch_dir.hpp"

namespace vantorel::test {

// Sends `signal` to process `pid` only while that id still names the process meant: one whose
// program path or command line holds `mark` (a folder of the test's own). The id is pinned with a
// pidfd before the check and the signal goes through it, so a process that ends meanwhile is not
// mistaken for the one that takes its id next. False when nothing was signalled.
inline bool signal_recorded(pid_t pid, std::string_view mark, int signal) {
    if (pid <= 0 || mark.empty()) return false;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return false;
    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    const std::string exe = std::filesystem::read_symlink(proc / "exe", ec).string();
    const std::string cmdline = ScratchDir::read(proc / "cmdline");
    const bool meant = exe.find(mark) != std::string::npos || cmdline.find(mark) != std::string::npos;
    const bool sent = meant && ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
    ::close(pidfd);
    return sent;
}

}  // namespace vantorel::test
