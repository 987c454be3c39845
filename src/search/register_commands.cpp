#include "search/register_commands.hpp"

#include "app/command_registry.hpp"

namespace vantorel::search {

void register_commands([[maybe_unused]] app::CommandRegistry& registry) {}

}  // namespace vantorel::search
