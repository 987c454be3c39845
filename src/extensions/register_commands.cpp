#include "extensions/register_commands.hpp"

#include "app/command_registry.hpp"

namespace vantorel::extensions {

void register_commands([[maybe_unused]] app::CommandRegistry& registry) {}

}  // namespace vantorel::extensions
