#include "search/register_commands.hpp"

#include <string>

#include "base/blocking.hpp"
#include "commands/command_registry.hpp"
#include "search/visual_search_model.hpp"

namespace vantorel::search {

void register_commands(commands::CommandRegistry& registry) {
    registry.sync("get_visual_search_model_status", {}, commands::sync_on_pool,
                  []() -> commands::Result<VisualSearchModelStatus> { return visual_search_model_status(); });
    // A download that ends abnormally answers the runtime's text alone.
    registry.async("download_visual_search_model", {},
                   base::on_blocking_pool([](const std::string& cause) { return std::unexpected(cause); }),
                   []() -> commands::Result<VisualSearchModelStatus> { return install_visual_search_model(); });
}

}  // namespace vantorel::search
