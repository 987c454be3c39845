/*
 * Keeps one batch of preview tasks behind the queue lock and tells the application how it is
 * getting on. Callers add tasks, which raises the total and starts a worker thread. The worker
 * then moves each task's status on, and the ids it marks as changed are collected here into
 * progress events. The worker-active flag sits outside the queue lock and keeps a second thread
 * from starting. Callers that make previews themselves ask here first whether the worker will do
 * it.
 */
#include "preview/local_preview_queue.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/bulk_operation.hpp"
#include "base/folder_layout.hpp"
#include "platform/shell.hpp"
#include "platform/unicode_text.hpp"
#include "preview/files/preview_caches.hpp"
#include "preview/files/preview_states.hpp"
#include "preview/files/render_queue_store.hpp"
#include "preview/render_queue_start.hpp"
#include "records/json_codec.hpp"
#include "records/render_records.hpp"

namespace vantorel::preview {

namespace {

// The `running` flag of the active workspace's queue file, read under render_queue_file_lock().
// A run whose owner has gone (a crash during a render) is finished and saved first, so that it
// does not hold previews back until someone touches the queue.
bool active_render_queue_running() {
    auto workspace = render_queue_workspace(base::active_workspace());
    if (!workspace) return false;
    auto held = preview::render_queue_file_lock().lock();
    if (!held) return false;
    auto path = render_queue_path_for_workspace(*workspace);
    if (!path) return false;
    auto store = load_render_queue_store(*held, *path, *workspace);
    if (!store) return false;
    // The same guard covers load, reconcile and save, so no other holder of the file lock can
    // write in between. A failed save is only logged; the answer still comes from the reconciled
    // copy in memory.
    if (reconcile_dead_render_owner(*held, *store)) {
        if (auto saved = save_render_queue_store(*held, *path, *store); !saved)
            fmt::print(stderr, "[preview] {}\n", saved.error());
    }
    return store->running;
}

// No lock guards this function object, so it must be filled before any thread can start a worker.
std::function<bool(platform::AppHandle&)>& preview_worker_starter() {
    static std::function<bool(platform::AppHandle&)> starter;
    return starter;
}

bool has_queued_task(const LocalPreviewQueueState& queue) {
    return std::ranges::any_of(queue.tasks, [](const LocalPreviewTask& task) { return task.status == "queued"; });
}

}  // namespace

bool local_preview_queue_is_idle(const LocalPreviewQueueState& queue) {
    return std::ranges::none_of(queue.tasks, [](const LocalPreviewTask& task) {
        return task.status == "queued" || task.status == "rendering";
    });
}

// The caller holds the queue lock. Changed ids not yet sent are lost here, which is why the worker
// sends a forced event after each outcome, before it can reach this reset.
void clear_preview_write_batch(LocalPreviewQueueState& queue) {
    queue.tasks.clear();
    queue.changed_ids.clear();
    queue.completed = 0;
    queue.total = 0;
    queue.paused = false;
    queue.running = false;
}

std::vector<std::string> enqueue_local_previews(const std::vector<LocalPreviewTask>& tasks, platform::AppHandle& app) {
    std::vector<std::string> added;
    if (tasks.empty()) return added;
    auto queue = local_preview_queue().lock_ignoring_poison();
    if (local_preview_queue_is_idle(*queue)) clear_preview_write_batch(*queue);
    for (const auto& task : tasks) {
        if (platform::trim_unicode(task.resource_id).empty()) continue;
        // Finished tasks stay in the batch until it is reset, so a completed or failed id is also
        // skipped while other tasks are still open.
        const bool known = std::ranges::any_of(
            queue->tasks, [&](const LocalPreviewTask& queued) { return queued.resource_id == task.resource_id; });
        if (known) continue;
        queue->changed_ids.insert(task.resource_id);
        queue->tasks.push_back(task);
        if (queue->total != UINT64_MAX) ++queue->total;
        added.push_back(task.resource_id);
    }
    if (!added.empty()) {
        queue->running = true;
        // The starter runs with the queue lock held, so it must not wait for anything that needs
        // that lock.
        if (!queue->paused) start_preview_worker_once(app);
    }
    return added;
}

std::atomic<bool>& local_preview_worker_active() {
    static std::atomic<bool> active{false};
    return active;
}

void start_preview_worker_once(platform::AppHandle& app) {
    // The exchange lets just one of several simultaneous callers see false and go on to start a
    // thread.
    if (local_preview_worker_active().exchange(true)) return;
    const auto& starter = preview_worker_starter();
    if (!starter || !starter(app)) local_preview_worker_active().store(false);
}

void set_preview_worker_starter(std::function<bool(platform::AppHandle&)> starter) {
    preview_worker_starter() = std::move(starter);
}

void emit_local_preview_progress(platform::AppHandle& app, bool force,
                                 std::chrono::steady_clock::time_point& last_emit) {
    const auto now = std::chrono::steady_clock::now();
    // The worker begins with `last_emit` 500 ms ahead, so its unforced events are held back for
    // the first second: at 400 ms `last_emit` is still in the future, at 700 ms only 200 ms have
    // passed.
    if (!force && (last_emit > now || now - last_emit < std::chrono::milliseconds(500))) return;
    LocalPreviewProgress progress;
    progress.workspace = base::active_workspace();
    {
        auto queue = local_preview_queue().lock_ignoring_poison();
        // Taking the set under the lock reports each change once; an id whose task is gone is
        // dropped.
        const auto changed = std::exchange(queue->changed_ids, {});
        progress.paused = queue->paused;
        progress.running = queue->running;
        progress.completed = queue->completed;
        progress.total = queue->total;
        for (const auto& task : queue->tasks) {
            if (!changed.contains(task.resource_id)) continue;
            progress.items.push_back({task.resource_id, task.status, task.thumbnail_path, task.preview_path});
        }
    }
    // Sent after the queue lock is released, so a slow send does not hold up the worker or callers
    // adding tasks.
    app.emit(local_preview_progress_event, json::to_compact(progress));
    last_emit = std::chrono::steady_clock::now();
}

void set_local_preview_paused(platform::AppHandle& app, bool paused) {
    {
        auto queue = local_preview_queue().lock_ignoring_poison();
        if (!local_preview_queue_is_idle(*queue)) queue->paused = paused;
        if (!queue->paused && has_queued_task(*queue)) start_preview_worker_once(app);
    }
    // A throwaway time: the worker's own interval is not affected by this event.
    auto last_emit = std::chrono::steady_clock::now();
    emit_local_preview_progress(app, true, last_emit);
}

bool preview_work_blocked() {
    if (base::library_bulk_operation_active().load()) return true;
    return active_render_queue_running();
}

bool is_resource_in_local_preview_queue(std::string_view resource_id) {
    // Checked before the queue lock is taken, because it may read and save the render queue file.
    if (preview_work_blocked()) return false;
    auto queue = local_preview_queue().lock_ignoring_poison();
    if (queue->paused) return false;
    return std::ranges::any_of(queue->tasks, [&](const LocalPreviewTask& task) {
        return task.resource_id == resource_id && (task.status == "queued" || task.status == "rendering");
    });
}

}  // namespace vantorel::preview
