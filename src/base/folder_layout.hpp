// Where the program's files live: the configuration folder, the library root with its workspace
// and shared folders, and the profile files of a library folder.
//
// None of these functions creates a folder, checks that a path exists or fails. Nothing is
// cached: the settings file and the environment are read again on every call, so a new root or
// another active workspace takes effect at the next call. An operation that must stay in one
// root from start to end reads its folders once into a base::LibraryContext
// (base/library_context.hpp) and passes that down instead.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vantorel::base {

// The per-user configuration folder: "Vantorel/plugin-manager" under the roaming
// application-data folder (XDG_CONFIG_HOME, else $HOME/.config, else the password entry's
// home + ".config"). Always an absolute path.
std::filesystem::path manager_config_dir();

// `settings.json` in the configuration folder.
std::filesystem::path manager_settings_path();

// The stored root with Unicode white space trimmed once, then every leading and trailing double
// quote removed. Pure; used by `manager_root_directory`.
std::string clean_root_text(std::string_view stored_root);

// The library root named by the settings, cleaned. A root that cleans to nothing (for example a
// root of quotes alone) is the configuration folder, the default root, never the working folder.
std::filesystem::path manager_root_directory();

// <root>/vantorel/<max|blender>; the name is normalised ("max" in any case, trimmed, else
// "blender").
std::filesystem::path workspace_dir(const std::filesystem::path& root, std::string_view workspace);

// <root>/vantorel/shared
std::filesystem::path shared_library_dir_under(const std::filesystem::path& root);

// <root>/vantorel/updates
std::filesystem::path updates_dir_under(const std::filesystem::path& root);

// "max" or "blender": the normalised active workspace of freshly loaded settings.
std::string active_workspace();

std::filesystem::path active_workspace_dir();

std::filesystem::path shared_library_dir();

// <active workspace folder>/temp
std::filesystem::path workspace_temp_dir();

// <workspace folder of root and workspace>/temp
std::filesystem::path workspace_temp_dir_for(const std::filesystem::path& root, std::string_view workspace);

// Profile files of a library folder (a workspace folder or the shared library folder).
std::filesystem::path legacy_resource_files_path(const std::filesystem::path& library_dir);

std::filesystem::path resource_categories_path(const std::filesystem::path& library_dir);

std::filesystem::path render_queue_file_path(const std::filesystem::path& library_dir);

}  // namespace vantorel::base
