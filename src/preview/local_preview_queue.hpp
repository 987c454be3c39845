// What the local preview worker holds, as seen by callers that make previews themselves.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "preview/preview_caches.hpp"

namespace vantorel::platform {
class AppHandle;
}  // namespace vantorel::platform

namespace vantorel::preview {

// True while preview work must step aside: a local import or Blender asset-library job runs
// (LibraryBulkOperationActive), or the active workspace's stored render queue is running. A queue
// file that cannot be read (or a poisoned render_queue_file_lock()) counts as not running.
bool preview_work_blocked();

// True when the local preview worker will make this resource's preview itself: work is not
// blocked, the queue is not paused, and it holds a task with exactly this id whose status is
// "queued" or "rendering". A poisoned queue lock is used as if it were sound.
bool is_resource_in_local_preview_queue(std::string_view resource_id);

// No task is "queued" or "rendering" (an empty queue is idle).
bool local_preview_queue_is_idle(const LocalPreviewQueueState& queue);

// Ends the batch: no tasks, no changed ids, both counters 0, neither paused nor running.
void clear_preview_write_batch(LocalPreviewQueueState& queue);

// Adds the tasks under the queue lock (a poisoned lock is used as if it were sound): an idle
// queue first starts a new batch; a task with a blank id or an id already in the batch is
// skipped. When any was added the queue is running and, unless paused, the worker is started
// once. Answers the ids added, in order.
std::vector<std::string> enqueue_local_previews(const std::vector<LocalPreviewTask>& tasks, platform::AppHandle& app);

// Starts the local preview worker unless one exists or is starting; without a worker installed
// (see set_preview_worker_starter) the tasks stay queued.
void start_preview_worker_once(platform::AppHandle& app);

// Filled at start-up by the code that owns the worker thread.
void set_preview_worker_starter(std::function<void(platform::AppHandle&)> starter);

}  // namespace vantorel::preview
