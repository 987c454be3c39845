#include "platform/tracked_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include <gtest/gtest.h>

extern char** environ;

namespace {

using vantorel::platform::TrackedProcess;

// `sleep 60` in a process group of its own.
pid_t spawn_sleeper() {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    char arg0[] = "sleep";
    char arg1[] = "60";
    char* argv[] = {arg0, arg1, nullptr};
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "sleep", nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    EXPECT_EQ(rc, 0);
    return pid;
}

bool fd_is_open(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

TEST(TrackedProcess, IsAliveUntilItsProcessEndsEvenBeforeItIsReaped) {
    const pid_t pid = spawn_sleeper();
    auto tracked = TrackedProcess::track(pid, pid);
    ASSERT_TRUE(tracked) << tracked.error();
    EXPECT_EQ(tracked->pid(), pid);
    EXPECT_EQ(tracked->process_group(), getpgid(pid));
    EXPECT_TRUE(tracked->alive());

    ASSERT_EQ(kill(pid, SIGKILL), 0);
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);  // a zombie now
    EXPECT_FALSE(tracked->alive());
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);  // reaped: the id may now go to another process
    EXPECT_FALSE(tracked->alive());
}

TEST(TrackedProcess, OwnsItsPidfdAndMovesIt) {
    const pid_t pid = spawn_sleeper();
    auto tracked = TrackedProcess::track(pid, pid);
    ASSERT_TRUE(tracked) << tracked.error();
    const int fd = tracked->pidfd();
    ASSERT_GE(fd, 0);
    {
        TrackedProcess moved = std::move(*tracked);
        EXPECT_EQ(moved.pidfd(), fd);
        EXPECT_TRUE(moved.alive());
        EXPECT_EQ(tracked->pidfd(), -1);
        EXPECT_FALSE(tracked->alive());  // a moved-from value tracks nothing
        EXPECT_TRUE(fd_is_open(fd));
    }
    EXPECT_FALSE(fd_is_open(fd));  // closed with the value
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

TEST(TrackedProcess, AProcessThatDoesNotExistCannotBeTracked) {
    for (const pid_t pid : {pid_t{0}, pid_t{-1}, pid_t{INT_MAX}}) {
        const auto tracked = TrackedProcess::track(pid, pid);
        ASSERT_FALSE(tracked) << pid;
        EXPECT_FALSE(tracked.error().empty());
    }
}

}  // namespace
