#include "search/register_commands.hpp"

#include "commands/command_registry.hpp"

namespace vantorel::search {

void register_commands([[maybe_unused]] commands::CommandRegistry& registry) {}

}  // namespace vantorel::search
