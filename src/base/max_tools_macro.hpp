// Where the 3ds Max tools macro of a startup-scripts folder lies; the bridge deployment and the
// check of known bridge files both use it.
#pragma once

#include <filesystem>

namespace vantorel::base {

// The folder two levels above the startup folder (the startup folder itself when it has no
// grandparent) joined with usermacros/VantorelMaxTools.mcr.
std::filesystem::path max_tools_macro_path(const std::filesystem::path& startup_folder);

}  // namespace vantorel::base
