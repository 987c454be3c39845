// The previews' process-wide objects: the render-queue file lock, the 3ds Max preview scene lock
// and the render-queue run under way in this process.
//
// Each is created empty by whichever thread uses it first (threads that arrive meanwhile wait),
// lives until the process ends and is never replaced; each accessor answers a reference to it. A
// poisoned lock is never repaired: its user reports its own failure text or skips its work, and
// `poison_for_test()` of each lock makes those paths reachable in tests.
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

namespace vantorel::preview {

// ---------------------------------------------------------------------------------------------
// Locks that guard no value.

// Reading and writing resource-render-queue.json.
GuardedLock& render_queue_file_lock();
using RenderQueueLockHeld = Held<&render_queue_file_lock>;

// MaxPreviewSceneLock: download and installation of the 3ds Max material preview scene.
GuardedLock& max_preview_scene_lock();

// ---------------------------------------------------------------------------------------------
// ActiveRenderWorkspace: the render-queue run of this process, if one is under way. At most one
// run exists per process; its start records it and its ActiveRenderWorkspaceGuard
// (preview/render_signals.hpp) clears it. The lock is held only to check, set or clear the record
// or to read the word; where it nests, render_queue_file_lock() is taken first.

struct ActiveRenderRun {
    std::filesystem::path directory;  // the workspace folder the run works in
    std::string workspace;            // "max" or "blender"
};

Guarded<std::optional<ActiveRenderRun>>& active_render_workspace();

}  // namespace vantorel::preview
