#include "app/register_commands.hpp"

#include <memory>

#include "app/command_registry.hpp"
#include "app/shell_commands.hpp"

namespace vantorel::app {

void register_commands(app::CommandRegistry& registry) {
    register_shell_commands(registry, std::make_shared<const platform::DesktopLauncher>());
}

}  // namespace vantorel::app
