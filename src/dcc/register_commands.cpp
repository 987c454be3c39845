#include "dcc/register_commands.hpp"

#include <optional>
#include <vector>

#include "commands/command_registry.hpp"
#include "dcc/blender_installations.hpp"
#include "dcc/max_installations.hpp"

namespace vantorel::dcc {

void register_commands(commands::CommandRegistry& registry) {
    registry.sync("detect_max_installs", {"refresh"}, commands::sync_on_pool,
                  [](bool refresh) -> commands::Result<std::vector<MaxInstallation>> {
                      return cached_max_installations(refresh);
                  });
    // A refresh lists the search roots and every fixed disk's top level: never on the window's thread.
    registry.sync("detect_blender_installs", {"refresh"}, commands::sync_on_pool,
                  [](std::optional<bool> refresh) -> commands::Result<std::vector<BlenderInstallation>> {
                      return cached_blender_installations(refresh.value_or(false));
                  });
}

}  // namespace vantorel::dcc
