#include "library/library_lock.hpp"

#include <chrono>
#include <future>

#include <gtest/gtest.h>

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

TEST(LocalResourceCacheLock, APoisonedLockAnswersTheUpdateMessage) {
    GuardedLock lock;
    EXPECT_TRUE(local_resource_cache_lock_error(lock.lock()).has_value());
    lock.poison_for_test();
    EXPECT_EQ(local_resource_cache_lock_error(lock.lock()).error(), "本地资源缓存正在更新");
}

}  // namespace
