#include "preview/register_commands.hpp"

#include "commands/command_registry.hpp"

namespace vantorel::preview {

void register_commands([[maybe_unused]] commands::CommandRegistry& registry) {}

}  // namespace vantorel::preview
