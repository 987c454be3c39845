// The detected Blender installations, kept process-wide for up to a minute.
#pragma once

#include <filesystem>
#include <vector>

#include "records/comfyui_records.hpp"

namespace vantorel::dcc {

// The installations found on this computer, newest version first. The search of the program
// folders, installed packages and configuration folders is not built yet: until then this finds
// none. Never fails.
std::vector<BlenderInstallation> detect_blender_installations();

// The cached list while it is younger than 60 whole seconds and every cached executable that is
// not blank still names an existing file; otherwise (and always when forced) a new detection,
// stored with the current time while the cache stays locked. A poisoned cache detects without
// storing. Answers a copy; never fails.
std::vector<BlenderInstallation> cached_blender_installations(bool force_refresh);

// True when the folder holds a file "blender_manifest.toml" or a file "__init__.py" (checked in
// that order): an extension or a legacy add-on package.
bool is_blender_addon_folder(const std::filesystem::path& folder);

}  // namespace vantorel::dcc
