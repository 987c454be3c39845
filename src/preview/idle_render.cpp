/*
 * Starts the render queue by itself once enough checks in a row have found the machine idle and
 * work waiting. The watcher owns the count and lends it to each check, which raises it, resets it
 * or spends it on a start attempt.
 */
#include "preview/idle_render.hpp"

#include <algorithm>
#include <iostream>
#include <utility>

#include "base/folder_layout.hpp"
#include "platform/shell.hpp"
#include "preview/files/render_queue_store.hpp"
#include "preview/render_queue_start.hpp"

namespace vantorel::preview {

namespace {

bool is_idle(const SystemIdleSnapshot& sample) {
    // A GPU that could not be read does not count against idleness. The limits themselves still
    // pass: 180 s without input at 8.0 % CPU is idle.
    if (sample.gpu_available && sample.gpu_percent > idle_render_max_gpu_percent) return false;
    return sample.idle_seconds >= idle_render_min_idle_seconds && sample.cpu_percent <= idle_render_max_cpu_percent;
}

bool has_pending_item(const ResourceRenderQueueStore& store) {
    return std::ranges::any_of(store.items, [](const ResourceRenderQueueItem& item) { return item.status == "pending"; });
}

}  // namespace

void idle_render_check(platform::AppHandle& app, const IdleRenderState& state, const IdleRenderServices& services,
                       int& idle_count) {
    if (!state.enabled.load()) {
        idle_count = 0;
        return;
    }
    const std::string workspace = base::active_workspace();
    if (workspace != "max" && workspace != "blender") {
        idle_count = 0;
        return;
    }
    auto store = load_workspace_render_queue(workspace);
    if (!store) {
        std::cerr << store.error() << '\n';
        idle_count = 0;
        return;
    }
    // The order matters: the sampler is tested before it is called, and activity is measured only
    // when the queue has something to start.
    if (store->running || !has_pending_item(*store) || !services.sample || !is_idle(services.sample())) {
        idle_count = 0;
        return;
    }
    // The first two idle samples raise the count to 1 and 2; the third finds 2, which is not below
    // 3 - 1, and goes on to the start.
    if (idle_count < idle_render_samples_before_start - 1) {
        ++idle_count;
        return;
    }
    // Reset before the attempt, so a start that fails waits for three new idle samples.
    idle_count = 0;
    ResourceRenderOptions options = store->options;
    options.idle_mode = true;
    auto start = services.start;
    if (!start) start = start_render_queue_run;
    if (start(app, workspace, options) && services.show_main_window) services.show_main_window(app);
}

void idle_render_watcher(std::shared_ptr<platform::AppHandle> app, std::shared_ptr<IdleRenderState> state,
                         std::stop_token stop, IdleRenderServices services) {
    if (!services.wait) services.wait = platform::wait_unless_stopped;
    // A run left behind by a program that crashed during a render is finished before anything
    // (this watcher, the preview worker) looks at the queues.
    reconcile_render_queues_at_start();
    int idle_count = 0;
    while (services.wait(stop, std::chrono::seconds(idle_render_check_seconds))) {
        idle_render_check(*app, *state, services, idle_count);
    }
}

}  // namespace vantorel::preview
