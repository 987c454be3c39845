#include "base/lock_wait.hpp"

#include <thread>

namespace vantorel::base {

LockWaitClock real_lock_wait_clock() {
    return LockWaitClock{[] { return std::chrono::steady_clock::now(); },
                         [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

std::expected<GuardedLock::Lock, std::string> lock_with_timeout(GuardedLock& lock,
                                                                std::chrono::steady_clock::duration timeout,
                                                                const LockWaitClock& clock) {
    const auto busy = [] { return std::unexpected(std::string("本地资源缓存正在更新")); };
    const auto deadline = clock.now() + timeout;
    while (true) {
        if (auto held = lock.try_lock()) return std::move(*held);
        // try_lock gives a poisoned lock back at once; it is never repaired, so waiting for it
        // cannot help.
        if (lock.is_poisoned()) return busy();
        if (clock.now() >= deadline) return busy();
        clock.sleep(std::chrono::milliseconds(25));
    }
}

}  // namespace vantorel::base
