// The render queue file of a workspace (profiles/resource-render-queue.json): where it lies, how
// it is read (a missing file is an empty queue, a damaged one is left untouched) and written
// (whole, through a temporary sibling), and the update of one resource's items after it got a
// new title or its folder moved, and the render run's working copy: how it takes in what
// commands changed in the file and how it is written back. Load and save take the held
// render_queue_file_lock() as proof that the caller holds it around the read and the write.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "preview/files/preview_states.hpp"
#include "records/render_records.hpp"

namespace vantorel::preview {

// The answer of every queue operation that finds render_queue_file_lock() poisoned.
inline constexpr std::string_view render_queue_busy_message = "渲染队列正在更新，请稍后重试。";

// No run any more: `ownerPid` 0 and `running`, `paused`, both requests and `idleMode` false.
void clear_render_run_state(ResourceRenderQueueStore& store);

// "max" or "blender" (trimmed, ASCII lower-cased), else "渲染队列仅支持 Blender 和 3ds Max 管理器。".
std::expected<std::string, std::string> render_queue_workspace(std::string_view workspace);

// The queue file of the workspace under a library root, or the workspace's message.
std::expected<std::filesystem::path, std::string> render_queue_path_under_root(const std::filesystem::path& root,
                                                                               std::string_view workspace);
// The same under the current library root.
std::expected<std::filesystem::path, std::string> render_queue_path_for_workspace(std::string_view workspace);

// The stored queue; the empty store for a missing file. For "max" the model items are dropped
// (and the run state reset when no remaining item is rendering).
std::expected<ResourceRenderQueueStore, std::string> load_render_queue_store(RenderQueueLockHeld held,
                                                                             const std::filesystem::path& path,
                                                                             std::string_view workspace);

// Writes the store compactly through `.<name>.<pid>.<n>.tmp` beside the target and replaces it.
std::expected<void, std::string> save_render_queue_store(RenderQueueLockHeld held,
                                                         const std::filesystem::path& path,
                                                         const ResourceRenderQueueStore& store);

// The queue of a workspace word (checked first) under the current library root, read under
// render_queue_file_lock() (poisoned: render_queue_busy_message).
std::expected<ResourceRenderQueueStore, std::string> load_workspace_render_queue(std::string_view workspace);

// Resource ids, for the items a render run is changing (protected from the file's version) and
// for the items changed since the last progress event.
using ResourceIdSet = std::set<std::string, std::less<>>;

// Takes what commands changed in the file into the runner's working copy: while the copy is
// running, the file's pause and stop requests are added to its own (no other store field is
// taken); items gone from the file leave the copy unless protected; every other file item
// replaces the copy's first item of its id in place, or is appended, in file order. Protected
// items keep the runner's version.
void merge_runner_queue_with_disk(ResourceRenderQueueStore& runner, const ResourceRenderQueueStore& disk,
                                  const ResourceIdSet& protected_ids);

// Merges the active workspace's queue file, as it is now, into the working copy; writes nothing.
std::expected<void, std::string> refresh_runner_queue(ResourceRenderQueueStore& runner,
                                                      const ResourceIdSet& protected_ids);

// Under render_queue_file_lock(): loads the queue file of the workspace active now, merges it
// into the working copy and saves the working copy to that file. The active workspace is read
// at the call, not taken from the run: the library refuses to switch workspaces or roots while a
// run is recorded.
std::expected<void, std::string> persist_runner_queue(ResourceRenderQueueStore& runner,
                                                      const ResourceIdSet& protected_ids);

// Sets the title (and, with a folder move, rebases `sourcePath`) of the resource's items in the
// blender and max queues under the root; a file is written only when an item matched. Takes
// render_queue_file_lock().
std::expected<void, std::string> rebase_render_queue_stores(
    const std::filesystem::path& root, std::string_view resource_id, std::string_view title,
    const std::optional<std::pair<std::filesystem::path, std::filesystem::path>>& folder_move);

}  // namespace vantorel::preview
