#include "base/lock_wait.hpp"

#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace vantorel::base;
using vantorel::GuardedLock;
using namespace std::chrono_literals;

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

TEST(LibraryLockWait, HeldPastTheDeadlineIsBusy) {
    GuardedLock lock;
    Holder holder(lock);
    for (const auto timeout : {0ms, 20ms}) {
        SCOPED_TRACE(timeout.count());
        EXPECT_EQ(lock_with_timeout(lock, timeout).error(), "本地资源缓存正在更新");
    }
}

TEST(LibraryLockWait, ReleasedDuringTheWaitSucceeds) {
    GuardedLock lock;
    Holder holder(lock);
    std::latch waiting(1);
    std::thread releaser([&] {
        waiting.wait();
        holder.release();
    });
    waiting.count_down();
    // The bound only keeps a lock that never wakes the waiter from hanging the test.
    auto held = lock_with_timeout(lock, 5min);
    releaser.join();
    EXPECT_TRUE(held.has_value());
}

TEST(LibraryLockWait, PoisonedLockIsGivenBackAndStaysPoisoned) {
    GuardedLock lock;
    lock.poison_for_test();
    EXPECT_EQ(lock_with_timeout(lock, 5min).error(), "本地资源缓存正在更新");
    EXPECT_TRUE(lock.is_poisoned());
    // Nobody holds it: another thread takes it at once.
    std::thread([&] { auto guard = lock.lock_ignoring_poison(); }).join();
    EXPECT_TRUE(lock.is_poisoned());
}

}  // namespace
