// The list of DCC plug-ins that the program installed into a workspace: installed.json.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extensions/records/plugin_packages.hpp"
#include "records/comfyui_records.hpp"

namespace vantorel::extensions {

// <workspace folder>/records/installed.json (a list of `InstalledPlugin`). Pure: nothing is
// created or checked.
std::filesystem::path installed_plugins_path(const std::filesystem::path& workspace_dir);

// The library resource id of a plug-in installed by earlier versions: "legacy-plugin:", the
// trimmed plug-in id, ":" and the trimmed version id, or "default" in place of the version when
// none is given.
std::string legacy_plugin_id(std::string_view plugin_id, std::optional<std::string_view> version_id);

// The preparation of the library layout that the active workspace's list is read after (it moves
// an older list into `records`). The library root installs it, as every program does at start-up
// (`library::install_library_layout_preparation`); until then, and when it fails, the list is
// read as it is.
void set_library_layout_preparation(std::function<void()> prepare);

// The installed plug-ins of the active workspace, after the library layout preparation above, in
// file order: installed.json in `records`, or
// the older one directly in the workspace folder when that cannot be read; an empty list when
// neither reads or the text does not parse. A blank `source` becomes "other" for a local-only
// record and "manager" otherwise.
std::vector<InstalledPlugin> load_installed_plugins();
std::vector<InstalledPlugin> load_installed_plugins(const std::filesystem::path& workspace_dir);

// Replaces the active workspace's list in one rename. A file that exists but does not parse is
// first moved aside to the free name `installed.json.damaged-<unix seconds>[-<n>]`, so no list
// the user may still want is written over. The system's error text on failure.
std::expected<void, std::string> save_installed_plugins(const std::vector<InstalledPlugin>& plugins);
std::expected<void, std::string> save_installed_plugins(const std::filesystem::path& workspace_dir,
                                                        const std::vector<InstalledPlugin>& plugins);

// The one read-modify-write of a workspace's list: under a process-wide mutex, so that two
// changes (installs, removals, imports) never write over each other, it loads the list, lets the
// change edit it and saves it. A refusal of the change is answered unchanged and nothing is
// written; otherwise the save's answer.
using InstalledPluginsChange = std::function<std::expected<void, std::string>(std::vector<InstalledPlugin>&)>;
std::expected<void, std::string> update_installed_plugins(const InstalledPluginsChange& change);
std::expected<void, std::string> update_installed_plugins(const std::filesystem::path& workspace_dir,
                                                          const InstalledPluginsChange& change);

// Deletes a folder with everything in it, or a single file (a link itself, never what it leads
// to); nothing when the path names nothing. The failure reads
// "Blender 正在使用该插件，请先关闭 Blender 后重试。（<error>）".
std::expected<void, std::string> remove_plugin_path(const std::filesystem::path& path);

// Replaces how `remove_plugin_path` deletes (its answer is then wrapped the same way) for the rest
// of the process; none: the file system's removal again. For tests of a removal that fails.
using PluginPathRemover = std::function<std::expected<void, std::string>(const std::filesystem::path&)>;
void set_plugin_path_remover(std::optional<PluginPathRemover> remover);

// The record of a file or folder of the local plug-in library, labelled with the trimmed
// category ("LOCAL" when blank); none when the path is no plug-in package.
std::optional<InstalledPlugin> local_plugin_resource_for_file(const std::filesystem::path& path,
                                                              std::string_view category);

}  // namespace vantorel::extensions
