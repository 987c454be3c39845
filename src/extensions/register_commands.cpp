#include "extensions/register_commands.hpp"

#include <memory>

#include "commands/command_registry.hpp"
#include "extensions/tool_extensions.hpp"

namespace vantorel::extensions {

void register_commands(commands::CommandRegistry& registry) {
    register_tool_extension_commands(registry, std::make_shared<const ToolExtensionServices>(ToolExtensionServices::real()));
}

}  // namespace vantorel::extensions
