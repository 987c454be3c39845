// Attaches the command bodies of the plug-in pages to the command table.
#pragma once

namespace vantorel::commands {
class CommandRegistry;
}

namespace vantorel::extensions {

void register_plugin_commands(commands::CommandRegistry& registry);

}  // namespace vantorel::extensions
