// What the display tests run in: a private X server (Xvfb on a free display), a private D-Bus
// session bus, and HOME and the XDG folders in a temporary folder, all set in this process's
// environment so that GTK here and the programs started from here use them.
//
// Every process started here runs in a process group of its own, is told to die with this
// process (PR_SET_PDEATHSIG) and is stopped with its whole group when its owner goes; a program
// that is still connected to the X server also ends once the server is gone.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

#include "support/eventually.hpp"

namespace vantorel::test {

using namespace std::chrono_literals;

class Process {
public:
    // Starts `args` (args[0] is looked up on PATH); the file descriptors in `keep` stay open in
    // the child, standard output and error go to `log` (appended) when one is given.
    Process(const std::vector<std::string>& args, const std::vector<int>& keep = {},
            const std::optional<std::filesystem::path>& log = std::nullopt) {
        std::vector<std::string> copy = args;
        std::vector<char*> argv;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int log_fd = log ? ::open(log->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1;
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            // Only async-signal-safe calls from here on.
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(126);
            for (const int fd : keep) ::fcntl(fd, F_SETFD, 0);
            if (log_fd >= 0) {
                ::dup2(log_fd, 1);
                ::dup2(log_fd, 2);
            }
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        ::setpgid(pid_, pid_);
        if (log_fd >= 0) ::close(log_fd);
    }
    ~Process() { stop(); }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }

    bool running() {
        peek();
        return !status_;
    }

    // The exit code when the process ended within `patience`.
    std::optional<int> wait(std::chrono::milliseconds patience) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
        return WEXITSTATUS(*status_);
    }

    // Ends the whole process group: SIGTERM, then SIGKILL after `patience`. The process is only
    // reaped here, after the group's signals: an ended but unreaped leader keeps its id, and so
    // the group's, its own; once reaped, the id may go to another program, maybe one that leads
    // a group or session of its own (a desktop opener does), which the signals would then reach.
    void stop(std::chrono::milliseconds patience = 3000ms) {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        // Whatever is left of the group (a program the process started) goes too.
        ::kill(-pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        if (!status_) status_ = status;
        pid_ = -1;
    }

private:
    // Notes how the process ended, if it has, and leaves it unreaped.
    void peek() {
        if (pid_ <= 0 || status_) return;
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid_)
            return;
        status_ = info.si_code == CLD_EXITED ? W_EXITCODE(info.si_status, 0) : info.si_status;
    }

    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Reads one line from `fd` within `patience`; none on a time-out or an end of file.
inline std::optional<std::string> read_line(int fd, std::chrono::milliseconds patience) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n <= 0) return std::nullopt;
        if (c == '\n') return line;
        line += c;
    }
}

class DisplaySession {
public:
    DisplaySession() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vantorel-display-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
        for (const char* sub : {"home", "config", "data", "cache", "run"})
            std::filesystem::create_directory(root_ / sub);
        std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);

        display_ = start_reporting({"Xvfb", "-displayfd", "{fd}", "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
                                    "-noreset"},
                                   x_server_);
        bus_ = start_reporting({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                "--address=unix:path=" + (root_ / "run" / "bus").string(), "--print-address={fd}"},
                               bus_daemon_);

        set("DISPLAY", ":" + display_);
        set("DBUS_SESSION_BUS_ADDRESS", bus_);
        set("HOME", (root_ / "home").string());
        set("XDG_CONFIG_HOME", (root_ / "config").string());
        set("XDG_DATA_HOME", (root_ / "data").string());
        set("XDG_CACHE_HOME", (root_ / "cache").string());
        set("XDG_RUNTIME_DIR", (root_ / "run").string());
        set("GDK_BACKEND", "x11");
        // No accessibility bus is started; GTK need not look for one.
        set("NO_AT_BRIDGE", "1");
        ::unsetenv("WAYLAND_DISPLAY");
    }
    ~DisplaySession() {
        bus_daemon_.reset();
        x_server_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    const std::filesystem::path& root() const { return root_; }
    const std::string& display() const { return display_; }

private:
    static void set(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

    // Starts a program that reports a line (the display number, the bus address) on the file
    // descriptor put in place of "{fd}", and answers that line.
    std::string start_reporting(std::vector<std::string> args, std::unique_ptr<Process>& process) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        for (auto& a : args) {
            const auto at = a.find("{fd}");
            if (at != std::string::npos) a.replace(at, 4, std::to_string(fds[1]));
        }
        process = std::make_unique<Process>(args, std::vector<int>{fds[1]}, root_ / (args[0] + ".log"));
        ::close(fds[1]);
        const auto line = read_line(fds[0], patience);
        ::close(fds[0]);
        if (!line || line->empty()) throw std::runtime_error(args[0] + " did not start; see its log");
        return *line;
    }

    std::filesystem::path root_;
    std::unique_ptr<Process> x_server_;
    std::unique_ptr<Process> bus_daemon_;
    std::string display_;
    std::string bus_;
};

}  // namespace vantorel::test
