// Blender's per-user folders and the shape of an add-on folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::dcc {

// Blender's own per-user folder, which holds one folder per version: <roaming application
// data>/blender (XDG_CONFIG_HOME, else the home rule of the known folders), so the real Blender
// reads what is placed there. Never relative.
std::filesystem::path blender_user_config_dir();

// The per-user folder of one version: blender_user_config_dir()/<version>.
std::filesystem::path blender_user_version_dir(std::string_view version);

// The user extensions folder of that version (extensions/user_default in the version's folder),
// as text; a path that is not valid UTF-8 gets replacement characters.
std::string blender_user_extensions_dir(std::string_view version);

// True when the folder holds a file "blender_manifest.toml" or, failing that, a file
// "__init__.py". Folders of those names do not count.
bool is_blender_addon_folder(const std::filesystem::path& folder);

// The immediate subfolders, by name, that hold a file "__init__.py"; entries that cannot be read
// are skipped and a folder that cannot be listed yields none.
std::vector<std::filesystem::path> addon_package_subfolders(const std::filesystem::path& folder);

}  // namespace vantorel::dcc
