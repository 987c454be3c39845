#include "platform/process_launch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>

#include "platform/errno_text.hpp"

extern char** environ;

namespace vantorel::platform {

namespace {

int send_through_pidfd(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool pidfd_alive(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

// The parent and group of a process from /proc/PID/stat; none when it cannot be read.
struct StatLinks {
    pid_t parent = 0;
    pid_t group = 0;
};

std::optional<StatLinks> read_stat_links(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    const std::string stat = text.str();
    // "pid (comm) state ppid pgrp ...": the name may hold spaces and parentheses.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    StatLinks links;
    if (!(rest >> state >> links.parent >> links.group)) return std::nullopt;
    return links;
}

// Every process id with its parent.
std::map<pid_t, pid_t> parent_links() {
    std::map<pid_t, pid_t> links;
    DIR* dir = ::opendir("/proc");
    if (!dir) return links;
    while (const dirent* entry = ::readdir(dir)) {
        pid_t pid = 0;
        const std::string_view name(entry->d_name);
        const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (ec != std::errc{} || end != name.data() + name.size() || pid <= 0) continue;
        if (auto stat = read_stat_links(pid)) links.emplace(pid, stat->parent);
    }
    ::closedir(dir);
    return links;
}

class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    SpawnAttributes() { posix_spawnattr_init(&attr_); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
    posix_spawnattr_t* get() { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

// NAME=VALUE entries: the inherited ones whose names are not set anew, then the new ones.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& added) {
    std::map<std::string, std::string> values;
    for (const auto& [name, value] : added) values[name] = value;
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (values.contains(std::string(text.substr(0, text.find('='))))) continue;
        entries.emplace_back(text);
    }
    for (const auto& [name, value] : values) entries.push_back(name + "=" + value);
    return entries;
}

std::expected<std::pair<UniqueFd, UniqueFd>, int> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
    return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace

std::expected<StartedProcess, StartFailure> start_process(const ProcessLaunch& launch) {
    auto fail = [](int error) { return std::unexpected(StartFailure{error, errno_text(error)}); };

    SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    UniqueFd out_read, err_read, out_write, err_write;
    if (launch.output == ChildOutput::Capture) {
        auto out = make_pipe();
        if (!out) return fail(out.error());
        auto err = make_pipe();
        if (!err) return fail(err.error());
        out_read = std::move(out->first);
        out_write = std::move(out->second);
        err_read = std::move(err->first);
        err_write = std::move(err->second);
        posix_spawn_file_actions_adddup2(actions.get(), out_write.get(), STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(actions.get(), err_write.get(), STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    // Nothing else of this process leaks into the child.
    posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
    if (launch.working_directory)
        posix_spawn_file_actions_addchdir_np(actions.get(), launch.working_directory->c_str());

    // Its own process group (or session), no blocked signals and default dispositions. A new
    // session's leader already leads a group of its own id, and may not change its group after
    // setsid (glibc applies that first), so the two flags are never combined.
    SpawnAttributes attr;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    const short grouping = launch.new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setflags(attr.get(), static_cast<short>(grouping | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    posix_spawnattr_setpgroup(attr.get(), 0);
    posix_spawnattr_setsigmask(attr.get(), &none);
    posix_spawnattr_setsigdefault(attr.get(), &all);

    const std::string program = launch.program.string();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : launch.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> environment;
    std::vector<char*> envp;
    if (!launch.environment.empty()) {
        environment = child_environment(launch.environment);
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
    }

    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), argv.data(),
                                      envp.empty() ? environ : envp.data());
    if (spawned != 0) return fail(spawned);

    auto tracked = TrackedProcess::track(pid, pid);
    if (!tracked) {
        const int error = errno;
        ::kill(pid, SIGKILL);  // still an unreaped child of ours, so the id is its own
        ::waitpid(pid, nullptr, 0);
        return fail(error != 0 ? error : ENOSYS);
    }
    return StartedProcess{std::move(*tracked), std::move(out_read), std::move(err_read)};
}

namespace {

// The exit status as the waits answer it: the code, or 128 + the signal that ended the process.
int exit_status_of(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return info.si_status;
    return 128 + info.si_status;
}

}  // namespace

std::expected<int, std::string> wait_for_exit(const TrackedProcess& process) {
    if (process.pidfd() < 0) return std::unexpected(errno_text(EBADF));
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(process.pidfd()), &info, WEXITED) != 0) {
        if (errno != EINTR) return std::unexpected(errno_text(errno));
    }
    return exit_status_of(info);
}

std::expected<std::optional<int>, std::string> try_wait_for_exit(const TrackedProcess& process) {
    if (process.pidfd() < 0) return std::unexpected(errno_text(EBADF));
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(process.pidfd()), &info, WEXITED | WNOHANG) != 0) {
        if (errno != EINTR) return std::unexpected(errno_text(errno));
    }
    // With WNOHANG a process that has not ended leaves the answer untouched (si_pid stays 0).
    if (info.si_pid == 0) return std::optional<int>{};
    return std::optional<int>(exit_status_of(info));
}

bool signal_process(const TrackedProcess& process, int signal) {
    if (!process.alive()) return false;
    return send_through_pidfd(process.pidfd(), signal) == 0;
}

void kill_process_tree(const TrackedProcess& process) {
    if (!process.alive()) return;
    if (send_through_pidfd(process.pidfd(), SIGSTOP) != 0) return;

    // Descendants, found through parent links. Each is frozen as soon as it is found, and its
    // pidfd is only trusted when its parent link still points into the tree afterwards: a frozen
    // parent does not reap, so a listed child's id cannot pass to another process meanwhile.
    std::set<pid_t> tree{process.pid()};
    std::vector<UniqueFd> descendants;
    for (bool found = true; found;) {
        found = false;
        for (const auto& [pid, parent] : parent_links()) {
            if (tree.contains(pid) || !tree.contains(parent)) continue;
            UniqueFd fd(open_pidfd(pid));
            if (!fd.valid()) continue;
            const auto links = read_stat_links(pid);
            if (!links || !tree.contains(links->parent)) continue;
            send_through_pidfd(fd.get(), SIGSTOP);
            tree.insert(pid);
            descendants.push_back(std::move(fd));
            found = true;
        }
    }

    // The group, while the process still leads it: a running member keeps the id in use.
    const pid_t group = process.process_group();
    if (group > 0 && pidfd_alive(process.pidfd())) {
        const auto links = read_stat_links(process.pid());
        if (links && links->group == group && pidfd_alive(process.pidfd())) ::kill(-group, SIGKILL);
    }
    for (const auto& fd : descendants) send_through_pidfd(fd.get(), SIGKILL);
    send_through_pidfd(process.pidfd(), SIGKILL);
}

void end_process_tree(const TrackedProcess& process) {
    kill_process_tree(process);
    // The process may have ended already, which is what is wanted; the wait only reaps it, and
    // how it ended is of no use to anybody.
    (void)signal_process(process, SIGKILL);
    (void)wait_for_exit(process);
}

}  // namespace vantorel::platform
