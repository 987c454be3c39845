#include "update/register_commands.hpp"

#include "app/command_registry.hpp"

namespace vantorel::update {

void register_commands([[maybe_unused]] app::CommandRegistry& registry) {}

}  // namespace vantorel::update
