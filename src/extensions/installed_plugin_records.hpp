// The list of DCC plug-ins that the program installed into a workspace: installed.json.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::extensions {

// <workspace folder>/records/installed.json (a list of `InstalledPlugin`). Pure: nothing is
// created or checked.
std::filesystem::path installed_plugins_path(const std::filesystem::path& workspace_dir);

// The library resource id of a plug-in installed by earlier versions: "legacy-plugin:", the
// trimmed plug-in id, ":" and the trimmed version id, or "default" in place of the version when
// none is given.
std::string legacy_plugin_id(std::string_view plugin_id, std::optional<std::string_view> version_id);

}  // namespace vantorel::extensions
