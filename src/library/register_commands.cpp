#include "library/register_commands.hpp"

#include <optional>
#include <string>
#include <vector>

#include "commands/command_registry.hpp"
#include "dcc/blender_release_install.hpp"
#include "library/library_access.hpp"
#include "library/category_sections.hpp"
#include "library/import_rules.hpp"
#include "library/library_query_commands.hpp"
#include "library/model_archive_conversion.hpp"

namespace vantorel::library {

void register_commands(commands::CommandRegistry& registry) {
    // The Blender install (below this layer) holds the root-migration gate while it runs.
    dcc::set_library_access_gate([]() -> std::expected<dcc::LibraryAccessHold, std::string> {
        auto access = try_enter_library_access();
        if (!access) return std::unexpected(std::move(access.error()));
        return std::make_shared<LibraryAccessGuard>(std::move(*access));
    });
    register_library_query_commands(registry);
    registry.sync("list_local_resource_sections", {}, commands::sync_on_pool,
                  []() -> commands::Result<ResourceSections> { return list_local_resource_sections(); });
    registry.sync("create_local_resource_section", {"category", "name", "renderer"}, commands::sync_on_pool,
                  [](std::string category, std::string name,
                     std::optional<std::string> renderer) -> commands::Result<ResourceSections> {
                      return create_local_resource_section(category, name, renderer);
                  });
    // Canonical keys of the dropped paths read the file system.
    registry.sync("filter_external_import_paths", {"paths"}, commands::sync_on_pool,
                  [](std::vector<std::string> paths) -> commands::Result<std::vector<std::string>> {
                      return filter_external_import_paths(paths);
                  });
    registry.async("convert_non_zip_model_archives_to_zip", {},
                   base::on_blocking_pool([](const std::string& cause) { return std::unexpected(cause); }),
                   []() -> commands::Result<ModelArchiveConversionResult> {
                       return convert_all_non_zip_model_archives();
                   });
}

}  // namespace vantorel::library
