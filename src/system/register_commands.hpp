// Attaches this folder's command bodies to the command table.
#pragma once

namespace vantorel::app {
class CommandRegistry;
}

namespace vantorel::system {

void register_commands(app::CommandRegistry& registry);

}  // namespace vantorel::system
