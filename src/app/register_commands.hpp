// Attaches the bodies of the application core's and the window shell's commands to the command
// table.
#pragma once

namespace vantorel::app {

class CommandRegistry;

void register_commands(CommandRegistry& registry);

}  // namespace vantorel::app
