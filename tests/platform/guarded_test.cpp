#include "platform/guarded.hpp"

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
    vantorel::GuardedLock other;
    other.poison_for_test();
    EXPECT_FALSE(other.lock());
}

}  // namespace
