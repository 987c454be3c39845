// Data that earlier detections kept under the version "bin" (the name of the folder of a
// distribution's /usr/bin/blender, taken for its version) moved to the real version.
#pragma once

#include <filesystem>
#include <vector>

#include "records/comfyui_records.hpp"

namespace vantorel::dcc {

// The installation that earlier detections named "bin": the first of the list whose executable
// lies in a folder named bin. None when no such installation was found.
const BlenderInstallation* legacy_bin_installation(const std::vector<BlenderInstallation>& installations);

// Moves what is kept under "bin" to the version of legacy_bin_installation: the per-user folder
// blender/bin (add-ons, presets, extensions, the bridge) into blender/<version>, entry by entry
// where the real version has no entry of that name; and the Blender shortcut snapshot bin.json
// of the library root to <version>.json with its version corrected, when the real version has no
// snapshot yet. A move that fails leaves the old entry where it was (reported on stderr); the
// next detection tries it again. Does nothing when nothing is kept under "bin".
void migrate_legacy_bin_version(const std::vector<BlenderInstallation>& installations,
                                const std::filesystem::path& library_root);

}  // namespace vantorel::dcc
