#include "update/register_commands.hpp"

#include "commands/command_registry.hpp"
#include "update/native_core.hpp"

namespace vantorel::update {

void register_commands(commands::CommandRegistry& registry) {
    // Checks and copies component files: on the blocking pool, never on the window's thread.
    registry.sync("repair_shared_native_component", {}, commands::sync_on_pool,
                  []() -> commands::Result<> { return repair_shared_native_component(); });
}

}  // namespace vantorel::update
