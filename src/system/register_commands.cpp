#include "system/register_commands.hpp"

#include "app/command_registry.hpp"

namespace vantorel::system {

void register_commands([[maybe_unused]] app::CommandRegistry& registry) {}

}  // namespace vantorel::system
