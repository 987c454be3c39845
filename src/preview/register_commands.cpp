/*
 * Binds command names to the functions behind the preview cache, the render queue and the local
 * previews. A registration pairs a list of argument names with a handler whose leading parameters
 * stand in the same order; window and application handles come after them and have no name in the
 * list. Handlers take their arguments by value and pass them straight on, so the work and its
 * error texts belong to the called functions. `register_commands` is the entry point and adds the
 * queue commands through the helper.
 */
#include "preview/register_commands.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/command_registry.hpp"
#include "platform/shell.hpp"
#include "preview/local_preview_queue.hpp"
#include "preview/preview_cache.hpp"
#include "preview/render_queue_commands.hpp"
#include "preview/render_queue_start.hpp"
#include "preview/texture_previews.hpp"

namespace vantorel::preview {

namespace {

using QueueResult = commands::Result<ResourceRenderQueueStore>;

// Every queue command reads and writes the queue file; enqueueing also reads the library's
// records and a start may detect installations.
void register_render_queue_commands(commands::CommandRegistry& registry) {
    using Body = QueueResult (*)(std::string_view);
    // These bodies share one signature, a workspace in and the queue store out, so a further
    // command of that shape needs just a new row here.
    const std::pair<const char*, Body> workspace_commands[] = {
        {"list_resource_render_queue", &list_resource_render_queue},
        {"clear_resource_render_queue", &clear_resource_render_queue},
        {"clear_pending_resource_render_queue", &clear_pending_resource_render_queue},
        {"pause_resource_render_queue", &pause_resource_render_queue},
        {"stop_resource_render_queue", &stop_resource_render_queue},
        {"cancel_resource_render_queue", &cancel_resource_render_queue},
    };
    // `body` is captured by value because the table is a local array: a handler that referred to
    // it would dangle once registration returns.
    for (const auto& [name, body] : workspace_commands)
        registry.sync(name, {"workspace"}, commands::sync_on_pool,
                      [body](std::string workspace) -> QueueResult { return body(workspace); });
    registry.sync("enqueue_resource_renders", {"workspace", "resourceIds"}, commands::sync_on_pool,
                  [](std::string workspace, std::vector<std::string> ids) -> QueueResult {
                      return enqueue_resource_renders(workspace, ids);
                  });
    registry.sync("remove_resource_render_queue_item", {"workspace", "resourceId"}, commands::sync_on_pool,
                  [](std::string workspace, std::string id) -> QueueResult {
                      return remove_resource_render_queue_item(workspace, id);
                  });
    // The window parameter stays unnamed because the run needs just the application handle;
    // neither of the two appears in the argument list.
    registry.sync("start_resource_render_queue", {"workspace", "options"}, commands::sync_on_pool,
                  [](std::string workspace, ResourceRenderOptions options, platform::WindowPtr,
                     platform::AppHandle& app) -> QueueResult {
                      return start_render_queue_run(app, workspace, options);
                  });
    registry.sync("show_render_progress_window", {},
                  [](platform::WindowPtr window) -> commands::Result<> { return show_render_progress_window(*window); });
}

}  // namespace

void register_commands(commands::CommandRegistry& registry) {
    // The cache commands measure every file of the cache folders; the others also write the
    // settings or delete folders.
    registry.sync("get_preview_cache_status", {}, commands::sync_on_pool,
                  []() -> commands::Result<PreviewCacheStatus> { return preview_cache_status(); });
    // Like clearing the cache, this answers the cache status, so the caller need not ask for it
    // separately.
    registry.sync("set_preview_cache_profile", {"profile"}, commands::sync_on_pool,
                  [](std::string profile) -> commands::Result<PreviewCacheStatus> {
                      return set_preview_cache_profile(profile);
                  });
    registry.sync("clear_preview_cache", {}, commands::sync_on_pool,
                  []() -> commands::Result<PreviewCacheStatus> { return clear_preview_cache(); });
    registry.sync("clear_disabled_dcc_partition_cache", {}, commands::sync_on_pool,
                  []() -> commands::Result<std::vector<std::string>> { return clear_disabled_dcc_partition_cache(); });
    register_render_queue_commands(registry);
    // The call yields nothing to check, so the command answers success once it returns. It names
    // no pool, unlike the cache commands.
    registry.sync("set_local_preview_paused", {"paused"}, [](bool paused, platform::AppHandle& app) -> commands::Result<> {
        set_local_preview_paused(app, paused);
        return {};
    });
    // The library pages' missing previews are made at once, on the blocking pool.
    registry.async("ensure_local_resource_previews", {"resourceIds", "thumbnailOnly"},
                   base::on_blocking_pool([](const std::string& cause) { return std::unexpected(cause); }),
                   [](std::vector<std::string> ids, bool thumbnail_only) -> commands::Result<std::vector<LocalResourceFile>> {
                       // The handler owns `ids`, so the list stays alive for the whole call on the
                       // pool thread. The lambda given to the pool wrapper turns a cause text into
                       // this command's error result.
                       return ensure_local_resource_previews(ids, thumbnail_only);
                   });
}

}  // namespace vantorel::preview
