// Attaches the import's command bodies to the command table, and fills the hooks of the folders below that reach the library.
#pragma once

namespace vantorel::commands {
class CommandRegistry;
}

namespace vantorel::library {

void register_import_commands(commands::CommandRegistry& registry);

}  // namespace vantorel::library
