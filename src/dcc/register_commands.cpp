#include "dcc/register_commands.hpp"

#include "commands/command_registry.hpp"

namespace vantorel::dcc {

void register_commands([[maybe_unused]] commands::CommandRegistry& registry) {}

}  // namespace vantorel::dcc
