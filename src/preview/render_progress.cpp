#include "preview/render_progress.hpp"

#include <optional>
#include <string>

#include "base/folder_layout.hpp"
#include "preview/files/preview_states.hpp"
#include "records/json_codec.hpp"

namespace vantorel::preview {

namespace {

// The recorded run's word; the record's lock is held only to copy it.
std::optional<std::string> recorded_workspace() {
    auto record = active_render_workspace().lock();
    if (!record || !**record) return std::nullopt;
    return (**record)->workspace;
}

}  // namespace

RenderQueueSnapshot render_queue_snapshot(const RenderRunState& state) {
    const ResourceRenderQueueStore& copy = state.working_copy;
    RenderQueueSnapshot snapshot;
    if (auto recorded = recorded_workspace()) snapshot.workspace = std::move(*recorded);
    else snapshot.workspace = base::active_workspace();
    if (!state.changed.empty())
        for (const auto& item : copy.items)
            if (state.changed.contains(item.resource_id)) snapshot.items.push_back(item);
    snapshot.running = copy.running;
    snapshot.paused = copy.paused;
    snapshot.pause_requested = copy.pause_requested;
    snapshot.stop_requested = copy.stop_requested;
    snapshot.idle_mode = copy.idle_mode;
    return snapshot;
}

void emit_resource_render_progress(platform::AppHandle& app, RenderRunState& state, bool forced) {
    const auto now = std::chrono::steady_clock::now();
    if (!forced && now - state.last_emission < render_progress_interval) return;
    // emit() never fails its caller: a window that cannot take the event just misses it.
    app.emit(resource_render_progress_event, json::to_compact(render_queue_snapshot(state)));
    state.changed.clear();
    state.last_emission = now;
}

}  // namespace vantorel::preview
