#include "system/register_commands.hpp"

#include "commands/command_registry.hpp"

namespace vantorel::system {

void register_commands([[maybe_unused]] commands::CommandRegistry& registry) {}

}  // namespace vantorel::system
