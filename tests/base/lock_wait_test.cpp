#include "base/lock_wait.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace vantorel::base;
using vantorel::GuardedLock;
using namespace std::chrono_literals;

// A clock that only moves when the wait sleeps; `on_sleep` runs at every sleep.
struct FakeWait {
    std::chrono::steady_clock::time_point now{};
    int sleeps = 0;
    std::function<void()> on_sleep;

    LockWaitClock clock() {
        return LockWaitClock{[this] { return now; },
                             [this](std::chrono::milliseconds d) {
                                 EXPECT_EQ(d, 25ms);
                                 ++sleeps;
                                 now += d;
                                 if (on_sleep) on_sleep();
                             }};
    }
};

// Holds a lock on another thread until told to let go.
class Holder {
public:
    explicit Holder(GuardedLock& lock) {
        std::promise<void> held;
        auto held_future = held.get_future();
        thread_ = std::thread([&lock, held = std::move(held), release = release_.get_future()]() mutable {
            auto guard = lock.lock();
            held.set_value();
            release.wait();
        });
        held_future.wait();
    }
    void release() {
        if (thread_.joinable()) {
            release_.set_value();
            thread_.join();
        }
    }
    ~Holder() { release(); }

private:
    std::promise<void> release_;
    std::thread thread_;
};

TEST(LibraryLockWait, ZeroDurationWhileHeldFailsAtOnce) {
    GuardedLock lock;
    Holder holder(lock);
    FakeWait wait;
    EXPECT_EQ(lock_with_timeout(lock, 0ms, wait.clock()).error(), "本地资源缓存正在更新");
    EXPECT_EQ(wait.sleeps, 0);
}

TEST(LibraryLockWait, ReleasedDuringTheWaitSucceeds) {
    GuardedLock lock;
    Holder holder(lock);
    FakeWait wait;
    wait.on_sleep = [&] {
        if (wait.sleeps == 2) holder.release();
    };
    auto held = lock_with_timeout(lock, 2s, wait.clock());
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(wait.sleeps, 2);
}

TEST(LibraryLockWait, PastTheDeadlineFails) {
    GuardedLock lock;
    Holder holder(lock);
    FakeWait wait;
    EXPECT_EQ(lock_with_timeout(lock, 100ms, wait.clock()).error(), "本地资源缓存正在更新");
    // Tries at 0, 25, 50, 75 and 100 ms; the last try finds the deadline reached.
    EXPECT_EQ(wait.sleeps, 4);
}

TEST(LibraryLockWait, PoisonedLockIsGivenBackAndStaysPoisoned) {
    GuardedLock lock;
    lock.poison_for_test();
    FakeWait wait;
    EXPECT_EQ(lock_with_timeout(lock, 2s, wait.clock()).error(), "本地资源缓存正在更新");
    EXPECT_EQ(wait.sleeps, 0);
    EXPECT_TRUE(lock.is_poisoned());
    // Nobody holds it: another thread takes it at once.
    std::thread([&] { auto guard = lock.lock_ignoring_poison(); }).join();
    EXPECT_TRUE(lock.is_poisoned());
}

}  // namespace
