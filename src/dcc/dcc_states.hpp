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

namespace vantorel::dcc {

// ExtractionCacheLock: the extraction cache of model ZIP packages (one extraction at a time).
GuardedLock& extraction_cache_lock();

// ---------------------------------------------------------------------------------------------
// BridgeSessionToken: a text set once; later reads see that value.

class BridgeSessionToken {
public:
    // Stores `token` unless a token is set already; answers the token in force afterwards.
    std::string set_once(std::string token);
    std::optional<std::string> get() const;

private:
    mutable std::mutex mutex_;
    std::optional<std::string> token_;
};

BridgeSessionToken& bridge_session_token();

}  // namespace vantorel::dcc
