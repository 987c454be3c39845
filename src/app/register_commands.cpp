#include "app/register_commands.hpp"

#include "app/command_registry.hpp"

namespace vantorel::app {

void register_commands([[maybe_unused]] app::CommandRegistry& registry) {}

}  // namespace vantorel::app
