// Attaches this folder's command bodies to the command table.
#pragma once

namespace vantorel::commands {
class CommandRegistry;
}

namespace vantorel::system {

void register_commands(commands::CommandRegistry& registry);

}  // namespace vantorel::system
