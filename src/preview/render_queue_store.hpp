// The render queue file of a workspace (profiles/resource-render-queue.json): where it lies, how
// it is read (a missing file is an empty queue, a damaged one is left untouched) and written
// (whole, through a temporary sibling), and the update of one resource's items after it got a
// new title or its folder moved. Load and save take the held render_queue_file_lock() as proof
// that the caller holds it around the read and the write.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "preview/preview_states.hpp"
#include "records/render_records.hpp"

namespace vantorel::preview {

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

// Sets the title (and, with a folder move, rebases `sourcePath`) of the resource's items in the
// blender and max queues under the root; a file is written only when an item matched. Takes
// render_queue_file_lock().
std::expected<void, std::string> rebase_render_queue_stores(
    const std::filesystem::path& root, std::string_view resource_id, std::string_view title,
    const std::optional<std::pair<std::filesystem::path, std::filesystem::path>>& folder_move);

}  // namespace vantorel::preview
