// The Blender bridge add-on: its folders per Blender version, the two scripts the program
// carries, their deployment with the integrity manifest, the state of each version and the
// install and uninstall commands.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "records/comfyui_records.hpp"
#include "records/render_records.hpp"
#include "update/bridge_integrity.hpp"

namespace vantorel::dcc {

// The embedded scripts: the add-on package's __init__.py and the start-up script.
std::string_view blender_bridge_addon_bytes();
std::string_view blender_bridge_autoload_bytes();

// A Blender version whose folders may be built: 1 to 16 ASCII digits and dots, beginning and
// ending with a digit, without "..". Anything else could name a folder outside Blender's own.
bool is_usable_blender_version(std::string_view version);

// The folders of a version: <version folder>/scripts/addons, its vantorel_bridge package and
// <version folder>/scripts/startup (the version folder is `blender_user_version_dir`).
std::filesystem::path blender_user_addons_dir(std::string_view version);
std::filesystem::path blender_bridge_addon_dir(std::string_view version);
std::filesystem::path blender_startup_scripts_dir(std::string_view version);

// The version on the first "VANTOREL_BRIDGE_VERSION = …" line that has an "=", quotes removed;
// "0.1.0" when that value is empty or there is no such line.
std::string read_blender_bridge_version(std::string_view script);

// The two files in manifest order (relative path, embedded bytes) and the manifest built from them.
std::vector<update::BridgeFileBytes> blender_bridge_file_bytes();
std::string blender_bridge_integrity_manifest();

// True when both scripts hold the embedded bytes and the add-on folder's manifest matches.
bool blender_bridge_deployment_is_current(std::string_view version);

// Writes the two scripts (and this release's origin pair) through the component install, then
// the manifest: whether anything changed, or the failure's text.
std::expected<bool, std::string> deploy_blender_bridge_addon(std::string_view version);

// The state of a version as found on disk; never fails. A version that is not usable is reported
// as not installed with empty paths.
BlenderBridgeStatus blender_bridge_status(std::string_view version);

// The status after rewriting an installed, outdated deployment that one of the integrity checks
// vouches for (`updated` or `updateError` tell how the rewrite went). Never fails.
BlenderBridgeStatus refresh_blender_bridge_status(std::string_view version);

// One refreshed status per installation, in the installations' order.
std::vector<BlenderBridgeStatus> collect_blender_bridge_status_list(
    const std::vector<BlenderInstallation>& installations);

// The commands' bodies. Installing leaves an installed and intact deployment alone; uninstalling
// removes the add-on folder and then the start-up script.
std::expected<BlenderBridgeStatus, std::string> install_vantorel_bridge(std::string_view blender_version);
std::expected<BlenderBridgeStatus, std::string> uninstall_vantorel_bridge(std::string_view blender_version);

}  // namespace vantorel::dcc
