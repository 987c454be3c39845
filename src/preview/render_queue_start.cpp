#include "preview/render_queue_start.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/folder_layout.hpp"
#include "base/process_query.hpp"
#include "dcc/blender_installations.hpp"
#include "dcc/blender_release_install.hpp"
#include "dcc/max_installations.hpp"
#include "platform/process_start.hpp"
#include "platform/unicode_text.hpp"
#include "preview/files/render_sources.hpp"
#include "preview/render_queue_runner.hpp"
#include "preview/render_signals.hpp"

namespace vantorel::preview {

namespace {

std::string trimmed(std::string_view text) { return std::string(platform::trim_unicode(text)); }

bool any_pending(const ResourceRenderQueueStore& store) {
    return std::ranges::any_of(store.items, [](const auto& item) { return item.status == "pending"; });
}

bool any_pending_kind(const ResourceRenderQueueStore& store, bool (*kind)(std::string_view)) {
    return std::ranges::any_of(store.items, [&](const auto& item) {
        return item.status == "pending" && kind(platform::trim_unicode(item.asset_type));
    });
}

bool is_material(std::string_view kind) { return kind == "material"; }

// A stale run in a copy: what it left "rendering" is pending again, with no message.
void reset_stale_items(ResourceRenderQueueStore& store) {
    for (auto& item : store.items) {
        if (item.status != "rendering") continue;
        item.status = "pending";
        item.message.clear();
    }
}

// An optional installation: the requested one, else the first usable one, else none.
template <class Installation, class Select, class Request>
std::optional<Installation> optional_choice(Select select, Request requested, Request none) {
    if (auto chosen = select(requested)) return std::move(*chosen);
    if (auto first = select(none)) return std::move(*first);
    return std::nullopt;
}

}  // namespace

ResourceRenderOptions effective_render_options(std::string_view workspace, const ResourceRenderOptions& requested,
                                               std::string_view blender_version, std::string_view max_executable) {
    const bool max = workspace == "max";
    ResourceRenderOptions options;
    options.blender_version = blender_version.empty() ? trimmed(requested.blender_version) : std::string(blender_version);
    options.max_executable =
        max && !max_executable.empty() ? std::string(max_executable) : trimmed(requested.max_executable);
    options.engine = requested.engine == "vray" || requested.engine == "workbench" ? requested.engine : "eevee";
    if (max) {
        options.preview_format = "png";
        options.resolution = requested.resolution == 512 || requested.resolution == 2048 ? requested.resolution : 1024;
        options.preview_background =
            platform::equals_ignore_ascii_case(requested.preview_background, "white") ? "white" : "transparent";
    } else {
        options.preview_format = platform::equals_ignore_ascii_case(requested.preview_format, "png") ? "png" : "jpg";
        options.resolution = std::clamp<std::uint32_t>(requested.resolution, 256, 1280);
        options.preview_background = "transparent";
    }
    options.idle_mode = requested.idle_mode;
    return options;
}

std::expected<ResourceRenderQueueStore, std::string> start_render_queue_run(platform::AppHandle& app,
                                                                            std::string_view workspace_text,
                                                                            const ResourceRenderOptions& requested) {
    auto access = dcc::enter_library_access_gate();
    if (!access) return std::unexpected(std::move(access.error()));
    auto workspace = render_queue_workspace(workspace_text);
    if (!workspace) return std::unexpected(std::move(workspace.error()));

    std::optional<ActiveRenderWorkspaceGuard> guard;
    {
        auto record = active_render_workspace().lock();
        if (!record) return std::unexpected(std::string(render_state_unavailable_message));
        if ((**record).has_value()) return std::unexpected(std::string(render_queue_running_message));
        if (*workspace != base::active_workspace())
            return std::unexpected(std::string(render_workspace_switched_message));
        const auto directory = base::workspace_dir(base::manager_root_directory(), *workspace);
        **record = ActiveRenderRun{directory, *workspace};
        guard.emplace(directory);
    }
    render_pause_flag().store(false);
    render_stop_flag().store(false);

    auto store = load_workspace_render_queue(*workspace);
    if (!store) return std::unexpected(std::move(store.error()));
    if (store->running) {
        reset_stale_items(*store);
        store->running = false;
    }
    if (!any_pending(*store)) return std::unexpected(std::string(render_queue_nothing_pending_message));

    std::optional<BlenderInstallation> blender;
    if (*workspace == "blender" && any_pending_kind(*store, is_renderable_asset_type)) {
        auto chosen = dcc::select_blender_for_render(requested.blender_version);
        if (!chosen) return std::unexpected(std::move(chosen.error()));
        blender = std::move(*chosen);
    } else {
        blender = optional_choice<BlenderInstallation>([](std::string_view version) { return dcc::select_blender_for_render(version); },
                                  std::string_view(requested.blender_version), std::string_view());
    }

    std::optional<MaxInstallation> max;
    if (*workspace == "max") {
        if (any_pending_kind(*store, is_material)) {
            auto chosen = dcc::select_3dsmax_installation(std::string_view(requested.max_executable));
            if (!chosen) return std::unexpected(std::move(chosen.error()));
            max = std::move(*chosen);
        } else {
            max = optional_choice<MaxInstallation>(
                [](std::optional<std::string_view> executable) { return dcc::select_3dsmax_installation(executable); },
                std::optional<std::string_view>(requested.max_executable), std::optional<std::string_view>());
        }
    }

    const auto options = effective_render_options(*workspace, requested, blender ? blender->version : "",
                                                  max ? max->executable : "");
    auto claimed = claim_render_queue_for_run(*workspace, options);
    if (!claimed) return std::unexpected(std::move(claimed.error()));

    RenderRunInputs inputs{*workspace, claimed->options, std::move(blender), std::move(max)};
    auto handle = app.shared_handle();
    const bool started =
        handle && app.runtime().spawn_thread(
                      "render queue runner",
                      [handle, inputs = std::move(inputs), guard = std::move(*guard)](std::stop_token) mutable {
                          render_queue_runner_thread(std::move(handle), std::move(inputs), std::move(guard));
                      });
    // Without a thread the guard went with the lambda; the claimed file is a stale run that the
    // next start or list recognises.
    if (!started) fmt::print(stderr, "[preview] the render queue runner could not be started\n");
    return std::move(*claimed);
}

std::expected<ResourceRenderQueueStore, std::string> claim_render_queue_for_run(std::string_view workspace_text,
                                                                                const ResourceRenderOptions& options) {
    auto workspace = render_queue_workspace(workspace_text);
    if (!workspace) return std::unexpected(std::move(workspace.error()));
    auto lock = render_queue_file_lock().lock();
    if (!lock) return std::unexpected(std::string(render_queue_busy_message));
    auto path = render_queue_path_for_workspace(*workspace);
    if (!path) return std::unexpected(std::move(path.error()));
    auto store = load_render_queue_store(*lock, *path, *workspace);
    if (!store) return std::unexpected(std::move(store.error()));
    if (store->running) reset_stale_items(*store);
    if (!any_pending(*store)) return std::unexpected(std::string(render_queue_nothing_pending_message));
    store->running = true;
    store->paused = false;
    store->pause_requested = false;
    store->stop_requested = false;
    store->idle_mode = options.idle_mode;
    store->owner_pid = static_cast<std::uint32_t>(::getpid());
    store->owner_start_time = platform::process_start_ticks(::getpid()).value_or(0);
    store->options = options;
    if (auto saved = save_render_queue_store(*lock, *path, *store); !saved) return std::unexpected(saved.error());
    return std::move(*store);
}

bool render_queue_owner_alive(const ResourceRenderQueueStore& store) {
    if (store.owner_pid == 0) return false;
    const auto owner = static_cast<pid_t>(store.owner_pid);
    const auto started = platform::process_start_ticks(owner);
    if (!started) return false;
    // A process id is reused quickly here: the owner is the process that started at the recorded
    // time, or (files of earlier versions) one of this same program.
    if (store.owner_start_time != 0 && *started != store.owner_start_time) return false;
    if (owner == ::getpid()) {
        auto record = active_render_workspace().lock();
        return record && (**record).has_value();
    }
    if (store.owner_start_time != 0) return true;
    const auto name = base::process_exe_name_lowercase(owner);
    return name && name == base::process_exe_name_lowercase(::getpid());
}

void reconcile_render_queue_owner(RenderQueueLockHeld, ResourceRenderQueueStore& store) {
    if (!store.running || !store.stop_requested) return;
    if (render_queue_owner_alive(store)) return;
    // With stopRequested set, this always applies the stop.
    (void)finish_render_stop(store);
}

bool reconcile_dead_render_owner(RenderQueueLockHeld, ResourceRenderQueueStore& store) {
    if (!store.running || render_queue_owner_alive(store)) return false;
    const std::uint64_t now = render_queue_now_seconds();
    for (auto& item : store.items) {
        if (item.status != "rendering") continue;
        item.status = "pending";
        item.message = std::string(render_stopped_message);
        item.updated_at = now;
    }
    clear_render_run_state(store);
    return true;
}

void reconcile_render_queues_at_start() {
    for (const std::string_view workspace : {"max", "blender"}) {
        auto held = render_queue_file_lock().lock();
        if (!held) return;
        const auto path = render_queue_path_for_workspace(workspace);
        if (!path) continue;
        auto store = load_render_queue_store(*held, *path, workspace);
        if (!store || !reconcile_dead_render_owner(*held, *store)) continue;
        if (auto saved = save_render_queue_store(*held, *path, *store); !saved)
            fmt::print(stderr, "[preview] {}\n", saved.error());
    }
}

namespace {

bool run_recorded() {
    auto record = active_render_workspace().lock();
    return record && (**record).has_value();
}

}  // namespace

void stop_render_run_at_exit(std::chrono::milliseconds bound) {
    if (!run_recorded()) return;
    render_exit_flag().store(true);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (run_recorded() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!run_recorded()) return;
    // The runner did not finish in time: its queue file is put right here.
    auto held = render_queue_file_lock().lock();
    if (!held) return;
    const auto workspace = base::active_workspace();
    const auto path = render_queue_path_for_workspace(workspace);
    if (!path) return;
    auto store = load_render_queue_store(*held, *path, workspace);
    if (!store || store->owner_pid != static_cast<std::uint32_t>(::getpid())) return;
    (void)finish_render_stop(*store);
    if (auto saved = save_render_queue_store(*held, *path, *store); !saved)
        fmt::print(stderr, "[preview] {}\n", saved.error());
}

}  // namespace vantorel::preview
