// Waiting for a lock with a deadline.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "platform/guarded.hpp"

namespace vantorel::base {

// Waits on the lock's own timed mutex for at most `timeout`; "本地资源缓存正在更新" when it stays
// held or is poisoned (a poisoned lock is given back at once and stays poisoned).
std::expected<GuardedLock::Lock, std::string> lock_with_timeout(GuardedLock& lock,
                                                                std::chrono::steady_clock::duration timeout);

}  // namespace vantorel::base
