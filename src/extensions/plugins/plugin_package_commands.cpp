#include "extensions/plugins/plugin_package_commands.hpp"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "base/folder_layout.hpp"
#include "base/path_forms.hpp"
#include "dcc/blender_bridge_status.hpp"
#include "dcc/blender_user_folders.hpp"
#include "extensions/addon_discovery.hpp"
#include "extensions/local_plugin_package.hpp"
#include "extensions/records/installed_plugin_records.hpp"

namespace vantorel::extensions {

namespace fs = std::filesystem;

std::expected<void, std::string> uninstall_plugin(std::string_view install_directory) {
    if (base::active_workspace() != "blender") return std::unexpected("当前工作区暂不支持卸载插件。");
    const fs::path target{std::string(install_directory)};
    if (!extensions::lies_in_blender_addon_location(dcc::blender_user_config_dir(), target))
        return std::unexpected("该插件不在 Blender 配置目录内，无法卸载。");
    // The records of the same folder, found while it still exists so that their paths resolve.
    const auto key = base::canonical_slash_path(target);
    std::vector<std::string> dropped;
    for (const auto& plugin : extensions::load_installed_plugins())
        if (base::canonical_slash_path(fs::path(plugin.install_directory)) == key)
            dropped.push_back(plugin.install_directory);
    if (auto removed = extensions::remove_plugin_path(target); !removed) return removed;
    return extensions::update_installed_plugins(
        [&](std::vector<InstalledPlugin>& plugins) -> std::expected<void, std::string> {
            std::erase_if(plugins, [&](const InstalledPlugin& plugin) {
                return std::ranges::find(dropped, plugin.install_directory) != dropped.end() ||
                       base::canonical_slash_path(fs::path(plugin.install_directory)) == key;
            });
            return {};
        });
}

std::expected<InstalledPlugin, std::string> install_local_plugin_package(std::string_view path,
                                                                         std::string_view blender_version) {
    const extensions::BlenderUserFolders folders{
        [](std::string_view version) { return fs::path(dcc::blender_user_extensions_dir(version)); },
        [](std::string_view version) { return dcc::blender_user_addons_dir(version); },
    };
    return extensions::install_local_plugin_package(path, blender_version, folders);
}

}  // namespace vantorel::extensions
