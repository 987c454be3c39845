#include "preview/local_preview_queue.hpp"

#include <algorithm>
#include <string>

#include "base/bulk_operation.hpp"
#include "base/folder_layout.hpp"
#include "preview/preview_caches.hpp"
#include "preview/preview_states.hpp"
#include "preview/render_queue_store.hpp"

namespace vantorel::preview {

namespace {

// The `running` flag of the active workspace's queue file, read under render_queue_file_lock().
bool active_render_queue_running() {
    auto workspace = render_queue_workspace(base::active_workspace());
    if (!workspace) return false;
    auto held = preview::render_queue_file_lock().lock();
    if (!held) return false;
    auto path = render_queue_path_for_workspace(*workspace);
    if (!path) return false;
    auto store = load_render_queue_store(*held, *path, *workspace);
    return store && store->running;
}

}  // namespace

bool preview_work_blocked() {
    if (base::library_bulk_operation_active().load()) return true;
    return active_render_queue_running();
}

bool is_resource_in_local_preview_queue(std::string_view resource_id) {
    if (preview_work_blocked()) return false;
    auto queue = local_preview_queue().lock_ignoring_poison();
    if (queue->paused) return false;
    return std::ranges::any_of(queue->tasks, [&](const LocalPreviewTask& task) {
        return task.resource_id == resource_id && (task.status == "queued" || task.status == "rendering");
    });
}

}  // namespace vantorel::preview
