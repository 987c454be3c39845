// A private X server for one test: Xvfb on a display it picks itself (-displayfd), named by
// DISPLAY in this process's environment while the object lives, and ended with it. The fake 3ds
// Max started meanwhile opens its window there when FAKE_MAX_X_WINDOW names its request record.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/config_sandbox.hpp"
#include "support/scratch_dir.hpp"

namespace vantorel::test {

class PrivateXServer {
public:
    PrivateXServer() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        const std::string fd_text = std::to_string(fds[1]);
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(126);
            ::fcntl(fds[1], F_SETFD, 0);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        if (pid_ < 0) {
            ::close(fds[0]);
            return;
        }
        // The server writes its display number once it takes connections (a generous ceiling).
        std::string number;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd poll_fd{fds[0], POLLIN, 0};
            if (::poll(&poll_fd, 1, 100) <= 0) continue;
            char c = 0;
            if (::read(fds[0], &c, 1) != 1) break;
            if (c == '\n') break;
            number.push_back(c);
        }
        ::close(fds[0]);
        if (number.empty()) return;
        display_ = ":" + number;
        env_.set("DISPLAY", display_);
        env_.unset("WAYLAND_DISPLAY");
    }
    ~PrivateXServer() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;

    // Empty when Xvfb could not be started.
    const std::string& display() const { return display_; }

    // The fake 3ds Max started from now on opens a window and records its close requests in a
    // file of this server's own; answers that file.
    std::filesystem::path record_fake_max_window() {
        const auto file = scratch_ / "window-requests.txt";
        env_.set("FAKE_MAX_X_WINDOW", file.string());
        return file;
    }

private:
    ScratchDir scratch_;
    ScopedEnv env_;
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace vantorel::test
