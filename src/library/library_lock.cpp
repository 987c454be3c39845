#include "library/library_lock.hpp"
#include "base/lock_wait.hpp"

namespace vantorel::library {

GuardedLock& resource_library_lock() {
    static GuardedLock lock;
    return lock;
}

std::expected<GuardedLock::Lock, std::string> lock_resource_library_with_timeout(
    std::chrono::steady_clock::duration timeout) {
    return base::lock_with_timeout(resource_library_lock(), timeout);
}

std::expected<GuardedLock::Lock, std::string> local_resource_cache_lock_error(
    std::expected<GuardedLock::Lock, Poisoned> taken) {
    if (!taken) return std::unexpected(std::string("本地资源缓存正在更新"));
    return std::move(*taken);
}

}  // namespace vantorel::library
