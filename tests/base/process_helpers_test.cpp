#include "base/process_helpers.hpp"

#include "platform/process_launch.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/process_helpers.hpp"
#include "support/eventually.hpp"

namespace {

using namespace vantorel::platform;


// Reads one line from the pipe (the child writes it and keeps running).
std::string read_line(int fd) {
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

// State letter and process group from /proc; none once the process is gone.
struct ProcStat {
    char state = '?';
    pid_t group = 0;
};
std::optional<ProcStat> proc_stat(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    std::istringstream rest(s.substr(s.rfind(')') + 1));
    ProcStat stat;
    pid_t parent = 0;
    rest >> stat.state >> parent >> stat.group;
    return stat;
}

bool running(pid_t pid) {
    const auto stat = proc_stat(pid);
    return stat && stat->state != 'Z' && stat->state != 'X';
}

using vantorel::test::eventually;

StartedProcess start_sh(const std::string& script, ChildOutput output = ChildOutput::Capture) {
    auto started = start_process(ProcessLaunch{"/bin/sh", {"-c", script}, output, std::nullopt});
    EXPECT_TRUE(started) << (started ? "" : started.error().message);
    return std::move(*started);
}

struct Subreaper {
    Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};


TEST(KillProcessTree, EndsTheChildWithItsGrandchildrenAndReapsIt) {
    Subreaper subreaper;
    // One grandchild stays in the child's group; the other leaves it for a session of its own.
    auto started = start_sh("sleep 1000 & echo $!; setsid sleep 1000 & echo $!; wait");
    const pid_t child = started.process.pid();
    const pid_t in_group = std::stoi(read_line(started.stdout_pipe.get()));
    const pid_t own_session = std::stoi(read_line(started.stdout_pipe.get()));
    ASSERT_TRUE(eventually([&] {
        const auto stat = proc_stat(own_session);
        return stat && stat->group == own_session;
    }));
    ASSERT_TRUE(running(child));
    ASSERT_TRUE(running(in_group));

    vantorel::base::kill_process_tree(started.process);

    EXPECT_FALSE(proc_stat(child)) << "the child was not reaped";
    for (const pid_t grandchild : {in_group, own_session}) {
        SCOPED_TRACE(grandchild);
        int status = 0;
        ASSERT_EQ(::waitpid(grandchild, &status, 0), grandchild);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }
}

TEST(KillProcessTree, AChildThatEndedAlreadyIsOnlyReaped) {
    auto started = start_sh("exit 3", ChildOutput::Discard);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PIDFD, static_cast<id_t>(started.process.pidfd()), &info, WEXITED | WNOWAIT), 0);
    vantorel::base::kill_process_tree(started.process);
    EXPECT_FALSE(proc_stat(started.process.pid()));
    // Reaped by someone else already: nothing is done and nothing fails.
    vantorel::base::kill_process_tree(started.process);
}

TEST(KillProcessTree, AnEndedProcessIsNotSignalledThroughItsOldIds) {
    auto victim = start_sh("sleep 1000", ChildOutput::Discard);
    auto bystander = start_sh("sleep 1000", ChildOutput::Discard);
    // A handle on the victim that names the bystander's group: after the victim ends, its numbers
    // may belong to anyone, as these do.
    auto stale = TrackedProcess::track(victim.process.pid(), bystander.process.pid());
    ASSERT_TRUE(stale) << stale.error();
    ASSERT_TRUE(signal_process(victim.process, SIGKILL));
    EXPECT_EQ(wait_for_exit(victim.process), 128 + SIGKILL);

    vantorel::platform::kill_process_tree(*stale);
    vantorel::base::kill_process_tree(*stale);
    EXPECT_FALSE(signal_process(*stale, SIGKILL));
    EXPECT_TRUE(running(bystander.process.pid()));
    EXPECT_TRUE(bystander.process.alive());

    vantorel::base::kill_process_tree(bystander.process);
    EXPECT_FALSE(proc_stat(bystander.process.pid()));
}

}  // namespace
