#include "comfyui/register_commands.hpp"

#include "commands/command_registry.hpp"

namespace vantorel::comfyui {

void register_commands([[maybe_unused]] commands::CommandRegistry& registry) {}

}  // namespace vantorel::comfyui
