// The lists of the plug-in pages: the plug-ins the program installed or keeps in the workspace's
// local plug-in library, and every add-on and extension present in the user's Blender versions
// merged with the program's own records.
#pragma once

#include <filesystem>
#include <vector>

#include "records/comfyui_records.hpp"

namespace vantorel::extensions {

// The category folders of the local plug-in library (<workspace>/plugins), in their order.
inline constexpr const char* local_plugin_categories[] = {"UV", "建模", "材质", "动画", "渲染",
                                                          "节点", "工具", "资源", "其他"};

// The packages of <workspace>/plugins, sorted by name (bytes, stable). Creates the folder and its
// category folders when missing (best effort). Links and names starting with "." are skipped; a
// top-level file or add-on folder is an item of category "其他", any other folder a category whose
// entries are its items; entries that are no plug-in package are left out.
std::vector<InstalledPlugin> list_local_plugin_library(const std::filesystem::path& workspace_dir);

// Outside the Blender workspace nothing. Otherwise the installed records whose folder still
// exists, in file order, then the local library's entries that no record names (by canonical
// slash path).
std::vector<InstalledPlugin> list_installed_plugins();

// The add-ons and extensions of the cached Blender installations merged with the installed
// records, the local library's entries and the records found nowhere else; sorted by Blender
// version (descending) and lower-cased name. Never fails: what cannot be read is skipped.
std::vector<InstalledPlugin> discover_blender_installed_plugins();

// Outside the Blender workspace nothing, else the discovery.
std::vector<InstalledPlugin> list_blender_installed_plugins();

}  // namespace vantorel::extensions
