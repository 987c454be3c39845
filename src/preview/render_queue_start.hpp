// Starting a render-queue run and keeping the run state honest: the checks before a start, the
// record of this process's run, the choice of Blender and 3ds Max, the effective options, the
// claim of the queue file and the runner thread; and the recognition of a stopped run whose
// owner has gone.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "platform/shell.hpp"
#include "preview/files/render_queue_store.hpp"
#include "records/render_records.hpp"

namespace vantorel::preview {

inline constexpr std::string_view render_state_unavailable_message = "渲染队列状态不可用";
inline constexpr std::string_view render_queue_running_message = "渲染队列正在执行";
inline constexpr std::string_view render_workspace_switched_message =
    "管理器已切换，请在当前管理器中重新打开渲染队列。";
inline constexpr std::string_view render_queue_nothing_pending_message = "渲染队列没有等待中的资源";

// The options a run of the workspace ("max" or "blender") uses, from the requested ones and the
// chosen installations' version and executable (empty when none was chosen: then the request,
// trimmed).
ResourceRenderOptions effective_render_options(std::string_view workspace, const ResourceRenderOptions& requested,
                                               std::string_view blender_version, std::string_view max_executable);

// Checks, records and claims a run of the workspace's queue and starts its runner thread on the
// application's runtime; answers the store saved by the claim, or the message of the first
// failing step (the run record is then cleared again).
std::expected<ResourceRenderQueueStore, std::string> start_render_queue_run(platform::AppHandle& app,
                                                                            std::string_view workspace,
                                                                            const ResourceRenderOptions& requested);

// Under render_queue_file_lock(): resets the items a stale run left "rendering" to "pending", and
// marks the queue file as run by this process with the effective options. Writes nothing when no
// item is pending.
std::expected<ResourceRenderQueueStore, std::string> claim_render_queue_for_run(std::string_view workspace,
                                                                                const ResourceRenderOptions& options);

// Whether the process that claimed the store's run still serves it: a process with the owner's id
// runs, it started at the recorded time (when one is recorded; otherwise it is a process of this
// same program), and when it is this process, a run is recorded here. An owner id of 0 is gone.
bool render_queue_owner_alive(const ResourceRenderQueueStore& store);

// Finishes, in the store, a run that was asked to stop and whose owner has gone
// (render_queue_owner_alive). The caller holds render_queue_file_lock() and saves.
void reconcile_render_queue_owner(RenderQueueLockHeld held, ResourceRenderQueueStore& store);

// Finishes, in the store, a run whose owner has gone, asked to stop or not (the program that
// owned it crashed or was killed): its "rendering" items become "pending" with
// "已停止，可重新开始" and the run state is cleared; this process's request flags are not
// touched. True when the store changed; the caller holds render_queue_file_lock() and saves.
bool reconcile_dead_render_owner(RenderQueueLockHeld held, ResourceRenderQueueStore& store);

// At start-up: reconcile_dead_render_owner on the queue files of both workspaces, saved when
// changed (a failure is printed).
void reconcile_render_queues_at_start();

// At the program's exit: when this process runs the render queue, sets render_exit_flag and
// waits (at most `bound`) for the runner to end, which ends the Blender or 3ds Max process tree,
// removes the job file and leaves the item "pending" with its message; when the runner does not
// end in time, the queue file is put right here. Returns at once when no run is recorded.
void stop_render_run_at_exit(std::chrono::milliseconds bound);

}  // namespace vantorel::preview
