// The state of the Blender bridge add-on of each Blender version.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/comfyui_records.hpp"
#include "records/render_records.hpp"

namespace vantorel::dcc {

// The Blender user add-ons folder of the version (<configuration>/blender/<version>/scripts/
// addons, where Blender on this system looks) joined with "vantorel_bridge".
std::filesystem::path blender_bridge_addon_dir(std::string_view version);

// The value after "=" of the first line that begins with "VANTOREL_BRIDGE_VERSION", without
// blanks and quotes; none without such a line.
std::optional<std::string> read_blender_bridge_version(std::string_view script);

// The add-on state of one version as found on disk: its folder, whether "__init__.py" is a file
// and the version that file declares, and the integrity manifest's path. The add-on copy built
// into the program and the integrity check of the deployed files are not part of the program
// yet, so `bundledVersion` stays empty and `integrityOk` false. Never fails.
BlenderBridgeStatus blender_bridge_status(std::string_view version);

// The status of one version after bringing an outdated add-on up to date. Rewriting needs the
// add-on copy built into the program, so for now this is `blender_bridge_status`. Never fails.
BlenderBridgeStatus refresh_blender_bridge_status(std::string_view version);

// One status per installation, in the installations' order.
std::vector<BlenderBridgeStatus> collect_blender_bridge_status_list(
    const std::vector<BlenderInstallation>& installations);

}  // namespace vantorel::dcc
