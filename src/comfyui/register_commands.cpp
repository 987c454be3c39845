#include "comfyui/register_commands.hpp"

#include "app/command_registry.hpp"

namespace vantorel::comfyui {

void register_commands([[maybe_unused]] app::CommandRegistry& registry) {}

}  // namespace vantorel::comfyui
