#include "library/store/library_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "base/library_context.hpp"
#include "support/library_sandbox.hpp"

namespace {

using namespace vantorel::library;
using vantorel::GuardedLock;
using namespace std::chrono_literals;

TEST(LibraryLockWait, ProcessWideLibraryLock) {
    EXPECT_EQ(&resource_library_lock(), &resource_library_lock());
    auto held = lock_resource_library_with_timeout(0ms);
    ASSERT_TRUE(held.has_value());
    auto other = std::async(std::launch::async, [] { return lock_resource_library_with_timeout(0ms).has_value(); });
    EXPECT_FALSE(other.get());
}

// A child process that, at each byte from `go`, tries the library lock for `wait` and answers
// '1' (taken, and given back) or '0' on `answer`.
pid_t start_lock_probe(int go, int answer, int unused_go, int unused_answer) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::close(unused_go);  // so that the parent closing its end ends the loop
    ::close(unused_answer);
    char wait_code = 0;
    while (::read(go, &wait_code, 1) == 1) {
        const auto wait = wait_code == 's' ? std::chrono::milliseconds(100) : std::chrono::milliseconds(20000);
        const char taken = lock_resource_library_with_timeout(wait).has_value() ? '1' : '0';
        (void)::write(answer, &taken, 1);
    }
    ::_exit(0);
}

char ask(int go, int answer, char wait_code) {
    (void)::write(go, &wait_code, 1);
    char reply = 'x';
    (void)::read(answer, &reply, 1);
    return reply;
}

TEST(LibraryLockAcrossProcesses, AnotherProcessWaitsForTheHolder) {
    vantorel::test::LibrarySandbox sandbox;
    int go[2];
    int answer[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(answer), 0);
    const pid_t probe = start_lock_probe(go[0], answer[1], go[1], answer[0]);
    {
        auto held = resource_library_lock().lock();
        ASSERT_TRUE(held);
        EXPECT_TRUE(this_thread_holds_library_lock());
        EXPECT_EQ(ask(go[1], answer[0], 's'), '0');  // held here: the other process does not get it
    }
    EXPECT_FALSE(this_thread_holds_library_lock());
    EXPECT_EQ(ask(go[1], answer[0], 'l'), '1');

    // The settings folder's lock alone keeps it too: a root change of another process holds it.
    const pid_t holder = ::fork();
    if (holder == 0) {
        const int settings = ::open(state_files_lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ::flock(settings, LOCK_EX);
        ::pause();
        ::_exit(0);
    }
    // Until the holder has it, this process may still get the lock; wait for that moment.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        const int probe_fd = ::open(state_files_lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        const bool busy = ::flock(probe_fd, LOCK_EX | LOCK_NB) != 0;
        ::close(probe_fd);
        if (busy) break;
    }
    EXPECT_FALSE(resource_library_lock().try_lock().has_value());
    // The mutex was given back with the failed attempt: this thread can wait for it again.
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_TRUE(lock_resource_library_with_timeout(std::chrono::seconds(20)).has_value());

    ::close(go[1]);
    ::waitpid(probe, nullptr, 0);
    ::close(go[0]);
    ::close(answer[0]);
    ::close(answer[1]);
}

TEST(LocalResourceCacheLock, APoisonedLockAnswersTheUpdateMessage) {
    GuardedLock lock;
    EXPECT_TRUE(local_resource_cache_lock_error(lock.lock()).has_value());
    lock.poison_for_test();
    EXPECT_EQ(local_resource_cache_lock_error(lock.lock()).error(), "本地资源缓存正在更新");
}

}  // namespace
