// resource_library_lock(), held while library files or library databases change, and the ways
// to take it.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "base/lock_wait.hpp"
#include "platform/guarded.hpp"
#include "platform/unique_fd.hpp"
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

// Held while library files or library databases change. It guards no data. Besides its mutex
// it holds two advisory file locks, so that other processes of this program serialise their
// library changes with this one: first the settings folder's (state_files_lock_path), then the
// library root's (library_lock_path). Taking it resolves the journals that dead processes left
// in the root's libraries (see change_journal.hpp).
GuardedLock& resource_library_lock();

// `<data folder>/shared/records/.vantorel-library.lock`.
std::filesystem::path library_lock_path(const std::filesystem::path& data_dir);
// `<settings folder>/.vantorel-state.lock`.
std::filesystem::path state_files_lock_path();

// True while this thread holds resource_library_lock().
bool this_thread_holds_library_lock();

// The current root's library file lock, taken without waiting; none when another holder (this
// process included) has it. An invalid descriptor when the lock file cannot be opened.
std::optional<platform::UniqueFd> try_library_file_lock();

// The parameter of functions whose callers must hold resource_library_lock().
using LibraryLockHeld = Held<&resource_library_lock>;

// The library lock, waited for at most `timeout`.
std::expected<GuardedLock::Lock, std::string> lock_resource_library_with_timeout(
    std::chrono::steady_clock::duration timeout);

// The library lock's guard, or "本地资源缓存正在更新" when the lock is poisoned.
std::expected<GuardedLock::Lock, std::string> local_resource_cache_lock_error(
    std::expected<GuardedLock::Lock, Poisoned> taken);

}  // namespace vantorel::library
