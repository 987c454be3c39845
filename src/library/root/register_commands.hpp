// Attaches the command bodies of the library root, workspaces and categories to the command table.
#pragma once

namespace vantorel::commands {
class CommandRegistry;
}

namespace vantorel::library {

void register_root_commands(commands::CommandRegistry& registry);

}  // namespace vantorel::library
