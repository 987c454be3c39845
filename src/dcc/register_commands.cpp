#include "dcc/register_commands.hpp"

#include <vector>

#include "commands/command_registry.hpp"
#include "dcc/max_installations.hpp"

namespace vantorel::dcc {

void register_commands(commands::CommandRegistry& registry) {
    registry.sync("detect_max_installs", {"refresh"}, commands::sync_on_pool,
                  [](bool refresh) -> commands::Result<std::vector<MaxInstallation>> {
                      return cached_max_installations(refresh);
                  });
}

}  // namespace vantorel::dcc
