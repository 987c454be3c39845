#include "preview/register_commands.hpp"

#include "commands/command_registry.hpp"
#include "preview/preview_cache.hpp"

namespace vantorel::preview {

// set_preview_cache_profile and clear_disabled_dcc_partition_cache write the settings and drop
// the library's caches, which live above this folder: the library registers them.
void register_commands(commands::CommandRegistry& registry) {
    // Both measure every file of the cache folders; clearing deletes them.
    registry.sync("get_preview_cache_status", {}, commands::sync_on_pool,
                  []() -> commands::Result<PreviewCacheStatus> { return preview_cache_status(); });
    registry.sync("clear_preview_cache", {}, commands::sync_on_pool,
                  []() -> commands::Result<PreviewCacheStatus> { return clear_preview_cache(); });
}

}  // namespace vantorel::preview
