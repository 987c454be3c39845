#include "preview/local_preview_worker.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/file_utils.hpp"
#include "library/store/library_access.hpp"
#include "library/store/library_lock.hpp"
#include "library/store/record_store.hpp"
#include "library/store/resource_rows.hpp"
#include "platform/shell.hpp"
#include "platform/unicode_text.hpp"
#include "preview/files/preview_caches.hpp"
#include "preview/files/preview_images.hpp"
#include "preview/local_preview_queue.hpp"
#include "preview/preview_cache_use.hpp"

namespace vantorel::preview {

namespace {

using std::chrono::steady_clock;

// The test seam's hook; the mutex is held while it runs, so that the scope that set it waits for a
// call under way before the hook and what it refers to go.
std::mutex finish_hook_mutex;
const std::function<void()>* finish_hook = nullptr;

// What making one task's preview gave.
struct PreviewOutcome {
    std::string status;  // "completed" or "failed"
    preview::PreviewPathTexts paths;
};

bool is_blank(std::string_view text) { return platform::trim_unicode(text).empty(); }

// Writes the new paths into the resource's record. No failure here changes the task's outcome.
void record_preview_paths(const std::string& resource_id, const preview::PreviewPathTexts& paths) {
    auto held = library::resource_library_lock().lock();
    if (!held) {
        std::cerr << "[preview] 本地资源库锁不可用，跳过预览路径写库\n";
        return;
    }
    auto record = library::find_resource_record(resource_id);
    if (!record) {
        std::cerr << "[preview] 资源记录不可读，跳过预览路径写库：" << resource_id << '\n';
        return;
    }
    record->thumbnail_path = paths.thumbnail;
    record->preview_path = paths.preview;
    preview::note_preview_cache_use(paths);
    if (auto saved = library::save_resource_records_by_library({*record}); !saved) {
        std::cerr << "[preview] 预览路径写库失败：" << saved.error() << '\n';
        return;
    }
    preview::enforce_preview_cache_limits(false);
}

// Steps e to g: the library access guard is held around the generation only, and the library lock
// is taken after it has been released.
PreviewOutcome make_preview(const preview::LocalPreviewTask& task) {
    const PreviewOutcome failed{"failed", {}};
    std::optional<std::expected<preview::PreviewPathTexts, std::string>> made;
    {
        auto guard = library::try_enter_library_access();
        if (!guard) return failed;
        const std::filesystem::path file(task.file_path);
        if (!base::is_file(file)) return failed;
        made = preview::generate_local_preview_image(file, task.asset_type, task.beside_file);
    }
    if (!*made) return failed;
    const preview::PreviewPathTexts paths = **made;
    if (!is_blank(paths.thumbnail) && !is_blank(paths.preview)) record_preview_paths(task.resource_id, paths);
    return {"completed", paths};
}

// Takes the first queued task unless work is blocked or the queue is paused; sets `running`.
std::optional<preview::LocalPreviewTask> take_next_task(bool blocked) {
    auto queue = preview::local_preview_queue().lock_ignoring_poison();
    queue->running = true;
    if (blocked || queue->paused) return std::nullopt;
    auto found = std::ranges::find_if(queue->tasks,
                                      [](const preview::LocalPreviewTask& task) { return task.status == "queued"; });
    if (found == queue->tasks.end()) return std::nullopt;
    found->status = "rendering";
    queue->changed_ids.insert(found->resource_id);
    return *found;
}

void store_outcome(const std::string& resource_id, const PreviewOutcome& outcome) {
    auto queue = preview::local_preview_queue().lock_ignoring_poison();
    auto found = std::ranges::find_if(
        queue->tasks, [&](const preview::LocalPreviewTask& task) { return task.resource_id == resource_id; });
    if (found != queue->tasks.end()) {
        found->status = outcome.status;
        found->thumbnail_path = outcome.paths.thumbnail;
        found->preview_path = outcome.paths.preview;
        if (outcome.status == "completed" && queue->completed != UINT64_MAX) ++queue->completed;
    }
    queue->changed_ids.insert(resource_id);
}

// Step 3: true (with the batch reset and `running` cleared) once no task is queued or rendering.
bool finish_when_idle() {
    auto queue = preview::local_preview_queue().lock_ignoring_poison();
    if (!preview::local_preview_queue_is_idle(*queue)) return false;
    queue->running = false;
    preview::clear_preview_write_batch(*queue);
    return true;
}

// Step 5: whether this thread takes over a task enqueued while it was finishing.
bool take_over_queued_task() {
    auto queue = preview::local_preview_queue().lock_ignoring_poison();
    const bool queued = std::ranges::any_of(
        queue->tasks, [](const preview::LocalPreviewTask& task) { return task.status == "queued"; });
    return queued && !preview::local_preview_worker_active().exchange(true);
}

}  // namespace

void run_local_preview_worker(platform::AppHandle& app, std::stop_token stop) {
    do {
        // Below normal priority; a refusal leaves the thread as it is.
        (void)setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
        auto last_emit = steady_clock::now() + std::chrono::milliseconds(500);
        for (;;) {
            if (stop.stop_requested()) {
                preview::local_preview_worker_active().store(false);
                return;
            }
            const bool blocked = preview::preview_work_blocked();
            if (auto task = take_next_task(blocked)) {
                preview::emit_local_preview_progress(app, false, last_emit);
                store_outcome(task->resource_id, make_preview(*task));
                preview::emit_local_preview_progress(app, true, last_emit);
                continue;
            }
            if (finish_when_idle()) break;
            if (!platform::wait_unless_stopped(stop, std::chrono::milliseconds(300))) {
                preview::local_preview_worker_active().store(false);
                return;
            }
        }
        preview::emit_local_preview_progress(app, true, last_emit);
        {
            std::lock_guard lock(finish_hook_mutex);
            if (finish_hook) (*finish_hook)();
        }
        preview::local_preview_worker_active().store(false);
    } while (take_over_queued_task());
}

void install_local_preview_worker() {
    preview::set_preview_worker_starter([](platform::AppHandle& app) {
        auto handle = app.shared_handle();
        return handle && app.runtime().spawn_thread("local preview worker", [handle](std::stop_token stop) {
                   run_local_preview_worker(*handle, std::move(stop));
               });
    });
}

ScopedLocalPreviewFinishHook::ScopedLocalPreviewFinishHook(std::function<void()> after_finish)
    : hook_(std::make_unique<std::function<void()>>(std::move(after_finish))) {
    std::lock_guard lock(finish_hook_mutex);
    finish_hook = hook_.get();
}

ScopedLocalPreviewFinishHook::~ScopedLocalPreviewFinishHook() {
    std::lock_guard lock(finish_hook_mutex);
    finish_hook = nullptr;
}

}  // namespace vantorel::preview
