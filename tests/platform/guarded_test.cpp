#include "platform/guarded.hpp"

#include <chrono>
#include <latch>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace {

TEST(Guarded, AnExceptionLeavingAHolderPoisonsIt) {
    vantorel::Guarded<int> value(1);
    {
        auto lock = value.lock();
        ASSERT_TRUE(lock);
        **lock = 2;
    }
    EXPECT_FALSE(value.is_poisoned());
    try {
        auto lock = value.lock();
        **lock = 3;
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(value.is_poisoned());
    EXPECT_FALSE(value.lock());
    EXPECT_FALSE(value.try_lock());
    // Nobody holds it, so a wait that did not look at the poison would get the lock at once.
    EXPECT_FALSE(value.try_lock_for(std::chrono::hours(1)));
    // Readers that go through poison still see the last value.
    EXPECT_EQ(*value.lock_ignoring_poison(), 3);
}

TEST(Guarded, AHolderCreatedDuringUnwindingOnlyPoisonsWhenItselfUnwound) {
    vantorel::Guarded<int> value;
    struct Cleanup {
        vantorel::Guarded<int>* v;
        ~Cleanup() {
            auto lock = v->lock();  // taken and released inside a destructor run by unwinding
            if (lock) **lock = 9;
        }
    };
    try {
        Cleanup c{&value};
        throw 1;
    } catch (int) {
    }
    EXPECT_FALSE(value.is_poisoned());
    EXPECT_EQ(*value.lock_ignoring_poison(), 9);
}

TEST(Guarded, TryLockFailsWhileHeldAndTestHookPoisons) {
    vantorel::GuardedLock lock;
    auto held = lock.lock();
    ASSERT_TRUE(held);
    bool got = true;
    std::thread([&] { got = lock.try_lock().has_value(); }).join();
    EXPECT_FALSE(got);
    std::thread([&] { got = lock.try_lock_for(std::chrono::milliseconds(10)).has_value(); }).join();
    EXPECT_FALSE(got);
    vantorel::GuardedLock other;
    other.poison_for_test();
    EXPECT_FALSE(other.lock());
}

TEST(Guarded, TryLockForGetsALockReleasedDuringTheWait) {
    vantorel::Guarded<int> value(1);
    std::latch taken(1);
    std::latch waiting(1);
    std::thread holder([&] {
        auto held = value.lock();
        taken.count_down();
        waiting.wait();
    });
    taken.wait();
    waiting.count_down();
    // The bound only keeps a broken lock from hanging the test.
    auto got = value.try_lock_for(std::chrono::minutes(5));
    holder.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(**got, 1);
}

}  // namespace
