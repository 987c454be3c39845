// The library as a whole for the front end: the snapshot of its frame and the listing of every
// resource record of the active workspace and the shared library.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "base/lock_wait.hpp"
#include "records/library_records.hpp"

namespace vantorel::library {

// How long the snapshot waits for the library lock.
inline constexpr std::chrono::seconds snapshot_lock_wait{2};

// The body of `get_local_resource_snapshot`: `new_resource_listing` built under the library lock,
// waited for at most `wait` (2 seconds for the command); "本地资源缓存正在更新" when it stays held or
// is poisoned.
std::expected<LocalResourceSnapshot, std::string> get_local_resource_snapshot(
    std::chrono::steady_clock::duration wait = snapshot_lock_wait);

// The body of `list_local_resource_files`: the active records (workspace records the shared
// library does not hold, then the shared ones) sorted by category, subcategory and title as
// UTF-8 bytes. Takes no lock; never fails.
std::vector<LocalResourceFile> list_local_resource_files();

}  // namespace vantorel::library
