// Waiting for a lock with a deadline, on a clock that tests replace.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "platform/guarded.hpp"

namespace vantorel::base {

// The monotonic clock and the sleep of a lock wait (replaced in tests so that nothing waits).
struct LockWaitClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
};

LockWaitClock real_lock_wait_clock();

// Tries the lock every 25 ms until the deadline; "本地资源缓存正在更新" when it stays held or is
// poisoned (a poisoned lock is given back at once and stays poisoned).
std::expected<GuardedLock::Lock, std::string> lock_with_timeout(GuardedLock& lock,
                                                                std::chrono::steady_clock::duration timeout,
                                                                const LockWaitClock& clock);

}  // namespace vantorel::base
