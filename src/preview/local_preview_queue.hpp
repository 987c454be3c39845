// What the local preview worker holds, as seen by callers that make previews themselves.
#pragma once

#include <string_view>

namespace vantorel::preview {

// True while preview work must step aside: a local import or Blender asset-library job runs
// (LibraryBulkOperationActive), or the active workspace's stored render queue is running. A queue
// file that cannot be read (or a poisoned render_queue_file_lock()) counts as not running.
bool preview_work_blocked();

// True when the local preview worker will make this resource's preview itself: work is not
// blocked, the queue is not paused, and it holds a task with exactly this id whose status is
// "queued" or "rendering". A poisoned queue lock is used as if it were sound.
bool is_resource_in_local_preview_queue(std::string_view resource_id);

}  // namespace vantorel::preview
