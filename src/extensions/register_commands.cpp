#include "extensions/register_commands.hpp"

#include "commands/command_registry.hpp"

namespace vantorel::extensions {

void register_commands([[maybe_unused]] commands::CommandRegistry& registry) {}

}  // namespace vantorel::extensions
