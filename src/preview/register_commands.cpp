#include "preview/register_commands.hpp"

#include <string>
#include <vector>

#include "commands/command_registry.hpp"
#include "preview/local_preview_queue.hpp"
#include "preview/preview_cache.hpp"

namespace vantorel::preview {

void register_commands(commands::CommandRegistry& registry) {
    // The cache commands measure every file of the cache folders; the others also write the
    // settings or delete folders.
    registry.sync("get_preview_cache_status", {}, commands::sync_on_pool,
                  []() -> commands::Result<PreviewCacheStatus> { return preview_cache_status(); });
    registry.sync("set_preview_cache_profile", {"profile"}, commands::sync_on_pool,
                  [](std::string profile) -> commands::Result<PreviewCacheStatus> {
                      return set_preview_cache_profile(profile);
                  });
    registry.sync("clear_preview_cache", {}, commands::sync_on_pool,
                  []() -> commands::Result<PreviewCacheStatus> { return clear_preview_cache(); });
    registry.sync("clear_disabled_dcc_partition_cache", {}, commands::sync_on_pool,
                  []() -> commands::Result<std::vector<std::string>> { return clear_disabled_dcc_partition_cache(); });
    registry.sync("set_local_preview_paused", {"paused"}, [](bool paused, platform::AppHandle& app) -> commands::Result<> {
        set_local_preview_paused(app, paused);
        return {};
    });
}

}  // namespace vantorel::preview
