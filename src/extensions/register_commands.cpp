#include "extensions/register_commands.hpp"

#include <memory>
#include <string>

#include "commands/command_registry.hpp"
#include "extensions/cli_tool_tasks.hpp"
#include "extensions/software_uninstall.hpp"
#include "extensions/tool_extensions.hpp"

namespace vantorel::extensions {

void register_commands(commands::CommandRegistry& registry) {
    // Reads the uninstall registry and starts a process.
    registry.sync("uninstall_software_version", {"workspace", "version", "executable"}, commands::sync_on_pool,
                  [](std::string workspace, std::string version, std::string executable) -> commands::Result<> {
                      return uninstall_software_version(workspace, version, executable);
                  });
    register_cli_tool_commands(registry);
    register_tool_extension_commands(registry, std::make_shared<const ToolExtensionServices>(ToolExtensionServices::real()));
}

}  // namespace vantorel::extensions
