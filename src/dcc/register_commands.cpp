#include "dcc/register_commands.hpp"

#include "app/command_registry.hpp"

namespace vantorel::dcc {

void register_commands([[maybe_unused]] app::CommandRegistry& registry) {}

}  // namespace vantorel::dcc
