#include "extensions/register_commands.hpp"

#include <string>

#include "commands/command_registry.hpp"
#include "extensions/software_uninstall.hpp"

namespace vantorel::extensions {

void register_commands(commands::CommandRegistry& registry) {
    // Reads the uninstall registry and starts a process.
    registry.sync("uninstall_software_version", {"workspace", "version", "executable"}, commands::sync_on_pool,
                  [](std::string workspace, std::string version, std::string executable) -> commands::Result<> {
                      return uninstall_software_version(workspace, version, executable);
                  });
}

}  // namespace vantorel::extensions
