// Writing the program's settings (settings.json) and the data-root pointer file beside them, and
// the busy guard of the commands that switch what the library shows.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_root_pointer.hpp"
#include "platform/guarded.hpp"
#include "records/settings_records.hpp"

namespace vantorel::library {

// Writes settings.json (indented by two spaces, all five keys) unless it already holds exactly
// these bytes, then brings data-root.txt up to date. The new file is written into a reserved
// stage file beside it, flushed and renamed over settings.json, so readers see the old or the new
// file and a failed save leaves the old one (and no stage file). A settings.json that exists but
// would not be read (undecodable, blank root) is first kept as settings.json.damaged-<unix
// seconds>; one that cannot be read at all is not overwritten (its read error is answered).
// Messages: the system's text of the failing step, or the reservation's message.
std::expected<void, std::string> save_manager_settings(const ManagerSettings& settings);

// data-root.txt is written by the base helper, which the bridge installation shares.
using base::record_data_root_pointer;

// Takes resource_library_lock() without waiting; "资源正在处理，请完成后再切换工作区或资料目录。" while
// anybody holds it or when it is poisoned. The caller holds the guard until it answers.
std::expected<GuardedLock::Lock, std::string> try_lock_resource_library();

}  // namespace vantorel::library
