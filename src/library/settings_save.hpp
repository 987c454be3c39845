// Writing the program's settings (settings.json) and the data-root pointer file beside them, and
// the busy guard of the commands that switch what the library shows.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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

// Writes data-root.txt in the configuration folder: the cleaned root (`base::clean_root_text`; the
// configuration folder when nothing is left) joined with "vantorel", without a line end. A file
// that already holds exactly that text is left untouched; otherwise it is replaced atomically.
// The configuration folder must exist (it is not created); the system's text on failure.
std::expected<void, std::string> record_data_root_pointer(const std::filesystem::path& root);

// Takes resource_library_lock() without waiting; "资源正在处理，请完成后再切换工作区或资料目录。" while
// anybody holds it or when it is poisoned. The caller holds the guard until it answers.
std::expected<GuardedLock::Lock, std::string> try_lock_resource_library();

}  // namespace vantorel::library
