#include "extensions/plugins/register_commands.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/blocking.hpp"
#include "commands/command_registry.hpp"
#include "extensions/plugins/installed_plugin_listing.hpp"
#include "extensions/plugins/plugin_favorites.hpp"
#include "extensions/plugins/plugin_package_commands.hpp"

namespace vantorel::extensions {

namespace {

// The plug-in pages: installed plug-ins, Blender add-ons and favourites. They read the library
// databases and installed.json and delete plug-in folders, so none runs on the window's thread.
void register_plugin_page_commands(commands::CommandRegistry& registry) {
    using Plugins = std::vector<InstalledPlugin>;
    registry.sync("list_installed_plugins", {}, commands::sync_on_pool,
                  []() -> commands::Result<Plugins> { return list_installed_plugins(); });
    registry.async("list_blender_installed_plugins", {}, base::on_blocking_pool([](const std::string&) {
                       return Plugins{};
                   }),
                   []() -> commands::Result<Plugins> { return list_blender_installed_plugins(); });
    registry.sync("set_plugin_resource_favorite", {"resourceId", "favorite"}, commands::sync_on_pool,
                  [](std::string resource_id, bool favorite) -> commands::Result<LocalResourceFile> {
                      return set_plugin_resource_favorite(resource_id, favorite);
                  });
    registry.sync("list_favorite_plugins", {}, commands::sync_on_pool,
                  []() -> commands::Result<std::vector<LocalResourceFile>> { return list_favorite_plugins(); });
    registry.sync("set_legacy_plugin_favorite",
                  {"pluginId", "versionId", "slug", "title", "category", "fileType", "favorite"},
                  commands::sync_on_pool,
                  [](std::string plugin_id, std::optional<std::string> version_id, std::string slug, std::string title,
                     std::string category, std::string file_type, bool favorite) -> commands::Result<LocalResourceFile> {
                      return set_legacy_plugin_favorite({std::move(plugin_id), std::move(version_id), std::move(slug),
                                                         std::move(title), std::move(category), std::move(file_type),
                                                         favorite});
                  });
    // Deletes add-on folders.
    registry.sync("uninstall_plugin", {"installDirectory"}, commands::sync_on_pool,
                  [](std::string install_directory) -> commands::Result<> { return uninstall_plugin(install_directory); });
    registry.async("install_local_plugin_package", {"path", "blenderVersion"},
                   base::on_blocking_pool([](const std::string& cause) { return std::unexpected(cause); }),
                   [](std::string path, std::string blender_version) -> commands::Result<InstalledPlugin> {
                       return install_local_plugin_package(path, blender_version);
                   });
    registry.sync("remove_legacy_plugin_package_and_record", {"pluginId", "versionId"}, commands::sync_on_pool,
                  [](std::string plugin_id, std::optional<std::string> version_id) -> commands::Result<> {
                      return remove_legacy_plugin_package_and_record(plugin_id, version_id);
                  });
}

}  // namespace

void register_plugin_commands(commands::CommandRegistry& registry) {
    register_plugin_page_commands(registry);
}

}  // namespace vantorel::extensions
