#include "preview/register_commands.hpp"

#include "app/command_registry.hpp"

namespace vantorel::preview {

void register_commands([[maybe_unused]] app::CommandRegistry& registry) {}

}  // namespace vantorel::preview
