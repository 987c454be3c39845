// Attaches the library store's command bodies to the command table.
#pragma once

namespace vantorel::commands {
class CommandRegistry;
}

namespace vantorel::library {

void register_store_commands(commands::CommandRegistry& registry);

}  // namespace vantorel::library
