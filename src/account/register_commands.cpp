#include "account/register_commands.hpp"

#include "app/command_registry.hpp"

namespace vantorel::account {

void register_commands([[maybe_unused]] app::CommandRegistry& registry) {}

}  // namespace vantorel::account
