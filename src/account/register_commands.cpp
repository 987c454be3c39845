#include "account/register_commands.hpp"

#include "commands/command_registry.hpp"

namespace vantorel::account {

void register_commands([[maybe_unused]] commands::CommandRegistry& registry) {}

}  // namespace vantorel::account
