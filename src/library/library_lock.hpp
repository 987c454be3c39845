// resource_library_lock(), held while library files or library databases change, and the ways
// to take it.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "base/lock_wait.hpp"
#include "platform/guarded.hpp"
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>
#include <nlohmann/json.hpp>

namespace vantorel::library {

// Held while library files or library databases change. It guards no data.
GuardedLock& resource_library_lock();

// The parameter of functions whose callers must hold resource_library_lock().
using LibraryLockHeld = Held<&resource_library_lock>;

// The library lock, waited for at most `timeout`.
std::expected<GuardedLock::Lock, std::string> lock_resource_library_with_timeout(
    std::chrono::steady_clock::duration timeout);

// The library lock's guard, or "本地资源缓存正在更新" when the lock is poisoned.
std::expected<GuardedLock::Lock, std::string> local_resource_cache_lock_error(
    std::expected<GuardedLock::Lock, Poisoned> taken);

}  // namespace vantorel::library
