// Process-wide shared objects whose content belongs to no other subsystem.
//
// Each is created empty by whichever thread uses it first (threads that arrive meanwhile wait),
// lives until the process ends and is never replaced; each accessor answers a reference to it.
// The subsystems that use an object own the rules for changing its value. A poisoned lock is
// never repaired: the user of the object reports its own failure text or skips its work, and
// `poison_for_test()` of each lock makes those paths reachable in tests.
//
// Objects of the same kind kept elsewhere: ResourceLibraryLock (app/shared_state.hpp),
// LibraryMigrationLock (app/library_access.hpp), NetworkTaskLimiter (app/network_limiter.hpp),
// the HTTP clients (app/http_clients.hpp), DragImageIcon (app/drag_image_icon.hpp),
// HardwareNames (app/hardware_names.hpp), SqliteVecRegistration (app/sqlite_vec.hpp),
// MaterialSlotDragWatcherStart (app/material_slot_drag_watcher.hpp), and the caches whose
// content is another subsystem's, in that subsystem's folder.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/guarded.hpp"
#include "platform/tracked_process.hpp"

namespace vantorel::extensions {

// ToolExtensionProcesses: tool-extension id -> its running process. The process is held by a
// handle of its own, so an entry whose process has ended can never name a later process that
// was given the same id.
using TrackedProcesses = std::map<std::string, platform::TrackedProcess>;

Guarded<TrackedProcesses>& tool_extension_processes();

// CliToolTasks, two locks: tool id -> the process of its running task, and tool id -> whether
// the user asked the task to stop.
Guarded<TrackedProcesses>& cli_tool_task_processes();

Guarded<std::map<std::string, bool>>& cli_tool_stop_requests();

}  // namespace vantorel::extensions
