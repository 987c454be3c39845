#include "update/register_commands.hpp"

#include "commands/command_registry.hpp"

namespace vantorel::update {

void register_commands([[maybe_unused]] commands::CommandRegistry& registry) {}

}  // namespace vantorel::update
