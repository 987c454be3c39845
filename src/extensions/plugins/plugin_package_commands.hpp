// The commands that place Blender plug-ins into, and delete them from, the user's Blender
// configuration folder and keep installed.json in step.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "records/comfyui_records.hpp"

namespace vantorel::extensions {

// Deletes an add-on or extension below a user add-on location of the Blender configuration
// folder and drops every installed record of the same canonical path. Null, or the message.
std::expected<void, std::string> uninstall_plugin(std::string_view install_directory);

// Installs a plug-in ZIP for a Blender version of the active (Blender) workspace.
std::expected<InstalledPlugin, std::string> install_local_plugin_package(std::string_view path,
                                                                         std::string_view blender_version);

}  // namespace vantorel::extensions
