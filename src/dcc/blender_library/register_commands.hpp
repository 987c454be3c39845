// Attaches the command bodies of the Blender asset reorganisation to the command table.
#pragma once

namespace vantorel::commands {
class CommandRegistry;
}

namespace vantorel::dcc {

void register_blender_library_commands(commands::CommandRegistry& registry);

}  // namespace vantorel::dcc
