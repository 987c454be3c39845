#include "preview/render_queue_runner.hpp"

#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/folder_layout.hpp"
#include "platform/unicode_text.hpp"
#include "preview/files/render_queue_store.hpp"
#include "preview/max_batch_cycle.hpp"

namespace vantorel::preview {

namespace {

std::mutex work_mutex;
std::shared_ptr<const RenderQueueWork>& installed_work() {
    static std::shared_ptr<const RenderQueueWork> work;
    return work;
}

void print(std::string_view message) { fmt::print(stderr, "{}\n", message); }

std::string_view trimmed(std::string_view text) { return platform::trim_unicode(text); }

bool is_image_kind(std::string_view kind) {
    const auto word = trimmed(kind);
    return word == "hdr" || word == "texture";
}

void set_item(ResourceRenderQueueItem& item, std::string_view status, std::string_view message) {
    item.status = std::string(status);
    item.message = std::string(message);
    item.updated_at = render_queue_now_seconds();
}

ResourceIdSet ids_with_status(const ResourceRenderQueueStore& store, std::string_view status) {
    ResourceIdSet ids;
    for (const auto& item : store.items)
        if (item.status == status) ids.insert(item.resource_id);
    return ids;
}

// How a step of the run goes on.
enum class Next { cycle, end };

class Runner {
public:
    Runner(platform::AppHandle& app, const RenderRunInputs& inputs, const RenderQueueWork& work)
        : app_(app), inputs_(inputs), work_(work) {}

    void run() {
        if (!load()) return;
        while (cycle() == Next::cycle)
            if (!load()) return;
    }

private:
    bool load() {
        auto store = load_workspace_render_queue(base::active_workspace());
        if (!store) {
            print(store.error());
            return false;
        }
        state_.working_copy = std::move(*store);
        return true;
    }

    // Persists with the ids protected; prints a failure. True when written.
    bool persist(const ResourceIdSet& protected_ids) {
        auto saved = persist_runner_queue(state_.working_copy, protected_ids);
        if (!saved) print(saved.error());
        return saved.has_value();
    }

    void emit(bool forced) { emit_resource_render_progress(app_, state_, forced); }

    // Adds the ids to the changed set, persists them protected and sends a forced event.
    Next finish_with(const ResourceIdSet& ids) {
        state_.changed.insert(ids.begin(), ids.end());
        if (persist(ids)) emit(true);
        return Next::end;
    }

    Next cycle() {
        auto& copy = state_.working_copy;
        const ResourceIdSet rendering = ids_with_status(copy, "rendering");
        if (finish_render_stop(copy)) return finish_with(rendering);
        if (copy.pause_requested || render_pause_flag().load()) {
            apply_render_pause(copy);
            return finish_with(rendering);
        }
        if (inputs_.workspace == "max" && inputs_.max) {
            auto outcome = work_.max_cycle(app_, state_, *inputs_.max, inputs_.options);
            switch (outcome.kind) {
                case MaxCycleOutcome::Kind::next_cycle: return Next::cycle;
                case MaxCycleOutcome::Kind::end_run: return Next::end;
                case MaxCycleOutcome::Kind::fail_run: return fail_run(outcome.failure);
                case MaxCycleOutcome::Kind::not_handled: break;
            }
        }
        const auto first = std::ranges::find(copy.items, std::string_view("pending"), &ResourceRenderQueueItem::status);
        if (first == copy.items.end()) {
            copy.running = false;
            copy.paused = false;
            copy.idle_mode = false;
            copy.owner_pid = 0;
            copy.owner_start_time = 0;
            if (persist({})) emit(true);
            return Next::end;
        }
        const auto index = static_cast<std::size_t>(first - copy.items.begin());
        return is_image_kind(first->asset_type) ? image_batch(index) : single_item(index);
    }

    Next fail_run(const std::string& failure) {
        auto& copy = state_.working_copy;
        const auto first = std::ranges::find(copy.items, std::string_view("pending"), &ResourceRenderQueueItem::status);
        if (first != copy.items.end()) {
            set_item(*first, "failed", failure);
            state_.changed.insert(first->resource_id);
        }
        clear_render_run_state(copy);
        if (persist(state_.changed)) emit(true);
        return Next::end;
    }

    Next image_batch(std::size_t start) {
        auto& copy = state_.working_copy;
        std::vector<std::string> batch;
        for (std::size_t i = start; i < copy.items.size() && batch.size() < image_batch_size; ++i) {
            const auto& item = copy.items[i];
            if (item.status != "pending") continue;
            if (!is_image_kind(item.asset_type)) break;
            batch.push_back(item.resource_id);
        }
        const ResourceIdSet batch_ids(batch.begin(), batch.end());
        for (auto& item : copy.items) {
            if (item.status != "pending" || !batch_ids.contains(item.resource_id)) continue;
            set_item(item, "rendering", image_batch_message);
            state_.changed.insert(item.resource_id);
        }
        if (!persist(batch_ids)) return Next::end;
        emit(false);

        ImagePreviewRun run;
        run.installation = inputs_.blender;
        auto ended = work_.image_batch(copy, batch, run);
        if (!ended) {
            print(ended.error());
            return Next::end;
        }
        state_.changed.insert(batch_ids.begin(), batch_ids.end());
        if (!persist(batch_ids)) return Next::end;
        emit(*ended);
        return *ended ? Next::end : Next::cycle;
    }

    Next single_item(std::size_t index) {
        auto& p = state_.working_copy.items[index];
        const std::string_view message = inputs_.workspace == "max" ? max_item_message
                                         : p.asset_type == "model"  ? model_item_message
                                                                    : blender_item_message;
        set_item(p, "rendering", message);
        const ResourceRenderQueueItem item = p;
        const ResourceIdSet protected_ids{item.resource_id};
        state_.changed.insert(item.resource_id);
        if (!persist(protected_ids)) return Next::end;
        emit(true);

        BlenderRenderRun run;
        run.workspace = inputs_.workspace;
        run.options = inputs_.options;
        run.installation = inputs_.blender;
        const auto result = work_.render_item(item, run);

        if (!load()) return Next::end;
        auto& copy = state_.working_copy;
        if (finish_render_stop(copy)) return finish_with(protected_ids);
        const auto found = std::ranges::find(copy.items, item.resource_id, &ResourceRenderQueueItem::resource_id);
        if (found != copy.items.end()) {
            if (result)
                set_item(*found, "completed", found->asset_type == "model" ? model_done_message : preview_done_message);
            else
                set_item(*found, "failed", result.error());
            state_.changed.insert(item.resource_id);
        }
        const bool paused = copy.pause_requested || render_pause_flag().load();
        if (paused) apply_render_pause(copy);
        if (!persist(protected_ids)) return Next::end;
        emit(true);
        return paused ? Next::end : Next::cycle;
    }

    platform::AppHandle& app_;
    const RenderRunInputs& inputs_;
    const RenderQueueWork& work_;
    RenderRunState state_;
};

}  // namespace

RenderQueueWork default_render_queue_work() {
    return {
        .max_cycle = [](platform::AppHandle& app, RenderRunState& state, const MaxInstallation& installation,
                        const ResourceRenderOptions& options) {
            return run_max_batch_cycle(app, state, installation, options);
        },
        .render_item = [](const ResourceRenderQueueItem& item,
                          const BlenderRenderRun& run) { return render_item_in_blender(item, run); },
        .image_batch = [](ResourceRenderQueueStore& store, std::span<const std::string> ids,
                          const ImagePreviewRun& run) { return run_blender_image_preview_batch(store, ids, run); },
    };
}

std::shared_ptr<const RenderQueueWork> current_render_queue_work() {
    {
        std::lock_guard lock(work_mutex);
        if (installed_work()) return installed_work();
    }
    return std::make_shared<const RenderQueueWork>(default_render_queue_work());
}

ScopedRenderQueueWork::ScopedRenderQueueWork(RenderQueueWork work) {
    std::lock_guard lock(work_mutex);
    installed_work() = std::make_shared<const RenderQueueWork>(std::move(work));
}

ScopedRenderQueueWork::~ScopedRenderQueueWork() {
    std::lock_guard lock(work_mutex);
    installed_work().reset();
}

void run_render_queue(platform::AppHandle& app, const RenderRunInputs& inputs, const RenderQueueWork& work) {
    Runner(app, inputs, work).run();
}

void render_queue_runner_thread(std::shared_ptr<platform::AppHandle> app, RenderRunInputs inputs,
                                ActiveRenderWorkspaceGuard guard) {
    const auto work = current_render_queue_work();
    run_render_queue(*app, inputs, *work);
    // The guard goes when the thread's body ends, clearing the run's record.
    ActiveRenderWorkspaceGuard ended = std::move(guard);
}

}  // namespace vantorel::preview
