#include "base/network_limiter.hpp"

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/thread_race.hpp"

namespace {

using namespace vantorel::base;
using vantorel::test::expect_all_same;
using vantorel::test::race8;

// Counts the takers that started waiting; `first(n)` is reached once n of them wait. The hook
// runs under the limiter's mutex, so a taker counted here is inside its wait before any release
// (which needs that mutex) can happen.
class WaitWatch {
public:
    explicit WaitWatch(int expected) : all_waiting_(expected), expected_(expected) {}
    std::function<void()> hook() {
        return [this] {
            if (waits_.fetch_add(1) < expected_) all_waiting_.count_down();
        };
    }
    void wait() { all_waiting_.wait(); }

private:
    std::latch all_waiting_;
    int expected_;
    std::atomic<int> waits_{0};
};

// Permits handed over by taker threads.
class PermitBox {
public:
    void put(NetworkTaskPermit permit) {
        {
            std::lock_guard lock(mutex_);
            permits_.push_back(std::move(permit));
        }
        changed_.notify_all();
    }
    void wait_for_count(std::size_t n) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return permits_.size() >= n; });
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return permits_.size();
    }
    NetworkTaskPermit take() {
        std::lock_guard lock(mutex_);
        auto permit = std::move(permits_.back());
        permits_.pop_back();
        return permit;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<NetworkTaskPermit> permits_;
};

TEST(NetworkTaskLimiter, OfFiveTakersFourProceedAndTheFifthWaitsForARelease) {
    WaitWatch watch(1);
    NetworkTaskLimiter limiter(watch.hook());
    PermitBox box;
    std::latch start(5);
    std::vector<std::thread> takers;
    for (int i = 0; i < 5; ++i) {
        takers.emplace_back([&] {
            start.arrive_and_wait();
            auto permit = limiter.acquire();
            ASSERT_TRUE(permit) << permit.error();
            box.put(std::move(*permit));
        });
    }
    watch.wait();
    box.wait_for_count(4);
    EXPECT_EQ(box.size(), 4u);
    EXPECT_EQ(limiter.slots_in_use(), 4u);

    box.take().release();
    box.wait_for_count(4);  // the fifth got the freed slot
    for (auto& t : takers) t.join();
    EXPECT_EQ(box.size(), 4u);
    EXPECT_EQ(limiter.slots_in_use(), 4u);

    while (box.size() > 0) box.take();  // each permit frees its slot as it goes
    EXPECT_EQ(limiter.slots_in_use(), 0u);
}

TEST(NetworkTaskLimiter, APermitFreesItsSlotOnceAndTheCountNeverGoesBelowZero) {
    NetworkTaskLimiter limiter;
    auto permit = limiter.acquire();
    ASSERT_TRUE(permit);
    EXPECT_EQ(limiter.slots_in_use(), 1u);
    permit->release();
    permit->release();
    EXPECT_EQ(limiter.slots_in_use(), 0u);

    NetworkTaskPermit moved = std::move(*permit);  // an empty permit moves on empty
    moved.release();
    EXPECT_EQ(limiter.slots_in_use(), 0u);

    // Still four slots, not a count wrapped around below zero.
    std::vector<NetworkTaskPermit> four;
    for (int i = 0; i < 4; ++i) {
        auto p = limiter.acquire();
        ASSERT_TRUE(p);
        four.push_back(std::move(*p));
    }
    EXPECT_EQ(limiter.slots_in_use(), 4u);
}

TEST(NetworkTaskLimiter, APoisonedLimiterRefusesEveryTaker) {
    NetworkTaskLimiter limiter;
    limiter.poison_for_test();
    const auto permit = limiter.acquire();
    ASSERT_FALSE(permit);
    EXPECT_EQ(permit.error(), "后台网络任务调度器不可用");
    EXPECT_EQ(limiter.slots_in_use(), 0u);
}

TEST(NetworkTaskLimiter, AReleaseOnAPoisonedLimiterFreesTheSlotAndWakesTheWaiters) {
    WaitWatch watch(2);
    NetworkTaskLimiter limiter(watch.hook());
    std::vector<NetworkTaskPermit> held;
    for (int i = 0; i < 4; ++i) held.push_back(std::move(*limiter.acquire()));

    std::vector<std::optional<std::string>> answers(2);
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
        waiters.emplace_back([&, i] {
            auto permit = limiter.acquire();
            answers[i] = permit ? "a permit" : permit.error();
        });
    }
    watch.wait();
    limiter.poison_for_test();

    held.pop_back();  // released while the limiter is poisoned
    for (auto& t : waiters) t.join();  // both woken: neither waits for good
    for (const auto& answer : answers) EXPECT_EQ(answer, "后台网络任务调度器不可用");
    // The slot was given back, and no waiter took one.
    EXPECT_EQ(limiter.slots_in_use(), 3u);
    held.clear();
    EXPECT_EQ(limiter.slots_in_use(), 0u);
}

// A timed take answers a permit when a slot is free, nothing when all four stay taken for the
// wait, and the slot a holder gives back during the wait.
TEST(NetworkTaskLimiter, ATimedTakeWaitsAtMostItsTimeForASlot) {
    WaitWatch watch(2);  // the first timed take below, then the taker thread
    NetworkTaskLimiter limiter(watch.hook());
    std::vector<NetworkTaskPermit> held;
    for (int i = 0; i < 4; ++i) {
        auto taken = limiter.acquire_within(std::chrono::milliseconds(0));
        ASSERT_TRUE(taken && *taken);
        held.push_back(std::move(**taken));
    }
    auto none = limiter.acquire_within(std::chrono::milliseconds(20));
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ(limiter.slots_in_use(), 4u);

    std::optional<NetworkTaskPermit> late;
    std::thread taker([&] {
        auto taken = limiter.acquire_within(std::chrono::seconds(30));
        if (taken && *taken) late = std::move(**taken);
    });
    watch.wait();
    held.pop_back();
    taker.join();
    EXPECT_TRUE(late.has_value());
    EXPECT_EQ(limiter.slots_in_use(), 4u);
    late.reset();
    held.clear();
    EXPECT_EQ(limiter.slots_in_use(), 0u);

    limiter.poison_for_test();
    auto refused = limiter.acquire_within(std::chrono::milliseconds(0));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "后台网络任务调度器不可用");
}

TEST(NetworkTaskLimiter, TheProcessWideLimiterHandsOutPermits) {
    const auto before = network_task_limiter().slots_in_use();
    {
        auto permit = acquire_network_task_slot();
        ASSERT_TRUE(permit) << permit.error();
        EXPECT_EQ(network_task_limiter().slots_in_use(), before + 1);
    }
    EXPECT_EQ(network_task_limiter().slots_in_use(), before);
}

TEST(ProcessState, EightThreadsRacingTheTaskLimiterGetOneObject) {
    expect_all_same(race8([] { return static_cast<const void*>(&network_task_limiter()); }));
}

}  // namespace
