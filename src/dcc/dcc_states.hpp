// The DCC bridges' process-wide objects: the model extraction cache lock, the Blender asset
// library's job lock and the bridge session token.
//
// Each is created empty by whichever thread uses it first (threads that arrive meanwhile wait),
// lives until the process ends and is never replaced; each accessor answers a reference to it. A
// poisoned lock is never repaired: its user reports its own failure text or skips its work, and
// `poison_for_test()` of each lock makes those paths reachable in tests.
#pragma once

#include <atomic>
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

// BlenderLibraryJobLock: one Blender asset-library job at a time (scan, import, reorganisation,
// undo). The scan and the import wait for it; the reorganisation and its undo only try it. Taken
// after the library-root migration guard and before ResourceLibraryLock.
GuardedLock& blender_library_job_lock();

// DragGeneration: counts the model drags started in this process (0 at start). A drag takes the
// value after its increment as its own; an extraction started for it gives up once the counter
// has moved on. Read and incremented without a lock (sequentially consistent).
std::atomic<std::uint64_t>& drag_generation();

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
