// The local preview worker: the one background thread that makes the previews of imported videos
// and HDR or EXR files queued in local_preview_queue(), one after the other, and writes their
// paths into the library.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>

namespace vantorel::platform {
class AppHandle;
}  // namespace vantorel::platform

namespace vantorel::preview {

// Makes the worker the local preview queue's starter: each start runs run_local_preview_worker on
// a runtime thread of the application.
void install_local_preview_worker();

// The worker thread's body. It ends once the batch is done and no task was enqueued meanwhile, or
// when `stop` is set (then local_preview_worker_active() is cleared and the tasks stay queued).
void run_local_preview_worker(platform::AppHandle& app, std::stop_token stop);

// Test seam: while an instance lives, `after_finish` runs after the worker has reset the batch and
// sent the final event, before it clears local_preview_worker_active(). The instance's end waits
// for a run of it under way.
class ScopedLocalPreviewFinishHook {
public:
    explicit ScopedLocalPreviewFinishHook(std::function<void()> after_finish);
    ~ScopedLocalPreviewFinishHook();
    ScopedLocalPreviewFinishHook(const ScopedLocalPreviewFinishHook&) = delete;
    ScopedLocalPreviewFinishHook& operator=(const ScopedLocalPreviewFinishHook&) = delete;

private:
    std::unique_ptr<std::function<void()>> hook_;
};

}  // namespace vantorel::preview
