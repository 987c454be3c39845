// The list of DCC plug-ins that the program installed into a workspace: installed.json.
#pragma once

#include <filesystem>

namespace vantorel::extensions {

// <workspace folder>/records/installed.json (a list of `InstalledPlugin`). Pure: nothing is
// created or checked.
std::filesystem::path installed_plugins_path(const std::filesystem::path& workspace_dir);

}  // namespace vantorel::extensions
