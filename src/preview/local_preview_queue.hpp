// What the local preview worker holds, as seen by callers that make previews themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "preview/files/preview_caches.hpp"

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

// LocalPreviewWorkerActive: set while a worker thread exists or is being started.
std::atomic<bool>& local_preview_worker_active();

// Sets local_preview_worker_active() and starts the worker thread, unless the flag was already
// set. Without a worker installed (see set_preview_worker_starter), or when the thread cannot be
// started, the flag is cleared again and the tasks stay queued.
void start_preview_worker_once(platform::AppHandle& app);

// Filled at start-up by the code that owns the worker thread: starts one worker thread, false
// when none could be started.
void set_preview_worker_starter(std::function<bool(platform::AppHandle&)> starter);

// The event the worker and the pause command send.
inline constexpr std::string_view local_preview_progress_event = "local-preview-progress";

// Sends `local-preview-progress` with the ids changed since the last event, unless not forced and
// less than 500 ms have passed since `last_emit` (a `last_emit` in the future counts as no time
// passed); ids held back stay for the next event. Sets `last_emit` to now when it sends.
void emit_local_preview_progress(platform::AppHandle& app, bool force,
                                 std::chrono::steady_clock::time_point& last_emit);

// set_local_preview_paused: `paused` changes only while the queue is not idle; a resumed queue
// with queued tasks gets a worker. Always sends a forced progress event.
void set_local_preview_paused(platform::AppHandle& app, bool paused);

}  // namespace vantorel::preview
