#include "library/register_commands.hpp"

#include "app/command_registry.hpp"

namespace vantorel::library {

void register_commands([[maybe_unused]] app::CommandRegistry& registry) {}

}  // namespace vantorel::library
