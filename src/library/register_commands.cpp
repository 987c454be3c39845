#include "library/register_commands.hpp"

#include <optional>
#include <string>

#include "commands/command_registry.hpp"
#include "library/category_sections.hpp"
#include "library/library_query_commands.hpp"

namespace vantorel::library {

void register_commands(commands::CommandRegistry& registry) {
    register_library_query_commands(registry);
    registry.sync("list_local_resource_sections", {}, commands::sync_on_pool,
                  []() -> commands::Result<ResourceSections> { return list_local_resource_sections(); });
    registry.sync("create_local_resource_section", {"category", "name", "renderer"}, commands::sync_on_pool,
                  [](std::string category, std::string name,
                     std::optional<std::string> renderer) -> commands::Result<ResourceSections> {
                      return create_local_resource_section(category, name, renderer);
                  });
}

}  // namespace vantorel::library
