// Attaches the bodies of the application core's and the window shell's commands to the command
// table.
#pragma once

namespace vantorel::commands {
class CommandRegistry;
}

namespace vantorel::app {

void register_commands(commands::CommandRegistry& registry);

}  // namespace vantorel::app
