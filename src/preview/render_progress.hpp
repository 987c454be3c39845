// The render run's progress event `resource-render-progress`, and the run state that the runner
// and the 3ds Max session share to send it: the working copy of the queue, the ids of the items
// whose status or message changed since the last event, and when the last event went out.
#pragma once

#include <chrono>
#include <string_view>

#include "platform/shell.hpp"
#include "preview/files/render_queue_store.hpp"
#include "records/render_records.hpp"

namespace vantorel::preview {

inline constexpr std::string_view resource_render_progress_event = "resource-render-progress";

// Unforced progress events go out at most once per this period.
inline constexpr std::chrono::milliseconds render_progress_interval{500};

struct RenderRunState {
    ResourceRenderQueueStore working_copy;
    ResourceIdSet changed;
    // Starts one period in the past, so that the run's first event is never held back.
    std::chrono::steady_clock::time_point last_emission = std::chrono::steady_clock::now() - render_progress_interval;
};

// The event's payload: the changed items of the working copy in queue order and its run flags,
// under the workspace word of this process's recorded run (active_render_workspace()), or of the
// active workspace when none is recorded or the record's lock is poisoned.
RenderQueueSnapshot render_queue_snapshot(const RenderRunState& state);

// Sends the snapshot to every window, unless not forced and the last event is less than a period
// old: then nothing happens and the changed ids wait for the next event. Once sent, the changed
// set is emptied and the time noted, also when the emit failed (its failure is ignored).
void emit_resource_render_progress(platform::AppHandle& app, RenderRunState& state, bool forced);

}  // namespace vantorel::preview
