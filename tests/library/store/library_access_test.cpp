/*
 * Covers the gate between ordinary library work and a change of the library root. Work takes a
 * shared hold and a root change takes the lock exclusively; neither waits, so a conflict is
 * answered at once. A lock poisoned by a failed change refuses both from then on.
 */
#include "library/store/library_access.hpp"

#include <optional>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace vantorel::library;

constexpr const char* migrating = "资料目录正在迁移，请完成后重试。";

TEST(LibraryMigrationGate, WhileARootChangeHoldsTheLockLibraryWorkIsRefusedAtOnce) {
    LibraryMigrationLock lock;
    {
        auto change = lock.try_lock();
        ASSERT_TRUE(change);
        // Asked on the holder's own thread: a wait would never end, so this also shows that
        // the gate does not wait.
        const auto access = try_enter_library_access(lock);
        ASSERT_FALSE(access);
        EXPECT_EQ(access.error(), migrating);
    }
    EXPECT_TRUE(try_enter_library_access(lock));
}

TEST(LibraryMigrationGate, SharedHoldsCoexistAndKeepARootChangeOut) {
    LibraryMigrationLock lock;
    std::vector<LibraryAccessGuard> holds;
    for (int i = 0; i < 3; ++i) {
        auto access = try_enter_library_access(lock);
        ASSERT_TRUE(access) << access.error();
        holds.push_back(std::move(*access));
    }
    // One remaining hold is enough to keep the change out, so it is tried with three holds, with
    // two, and finally with none.
    EXPECT_FALSE(lock.try_lock());
    holds.pop_back();
    EXPECT_FALSE(lock.try_lock());
    holds.clear();
    EXPECT_TRUE(lock.try_lock());
}

TEST(LibraryMigrationGate, APoisonedLockAnswersTheSameAndHoldsNothing) {
    LibraryMigrationLock lock;
    try {
        auto change = lock.try_lock();
        ASSERT_TRUE(change);
        // Unwinding destroys the exclusive guard while an exception is in flight, and that is what
        // poisons the lock.
        throw std::runtime_error("root change failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(lock.is_poisoned());
    for (int i = 0; i < 2; ++i) {
        const auto access = try_enter_library_access(lock);
        ASSERT_FALSE(access);
        EXPECT_EQ(access.error(), migrating);
    }
    EXPECT_FALSE(lock.try_lock());

    LibraryMigrationLock hooked;
    hooked.poison_for_test();
    EXPECT_EQ(try_enter_library_access(hooked).error(), migrating);
}

TEST(LibraryMigrationGate, TheProcessWideGateIsOpenWhenNoRootChangeRuns) {
    auto first = try_enter_library_access();
    auto second = try_enter_library_access();
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    // Both calls must give the same object, or separate callers would not exclude each other.
    EXPECT_EQ(&library_migration_lock(), &library_migration_lock());
}

}  // namespace
