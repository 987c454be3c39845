/*
 * Turns a timed attempt on a guarded lock into the held lock, moved to the caller, or a fixed
 * message.
 */
#include "base/lock_wait.hpp"

namespace vantorel::base {

std::expected<GuardedLock::Lock, std::string> lock_with_timeout(GuardedLock& lock,
                                                                std::chrono::steady_clock::duration timeout) {
    if (auto held = lock.try_lock_for(timeout)) return std::move(*held);
    return std::unexpected(std::string("本地资源缓存正在更新"));
}

}  // namespace vantorel::base
