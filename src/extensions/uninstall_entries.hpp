// One program listed in the system's uninstall registry.
#pragma once

#include <string>

namespace vantorel {

// The texts of the values DisplayName, DisplayVersion, InstallLocation, DisplayIcon and
// UninstallString of one uninstall sub-key, as stored; a missing value is empty.
struct UninstallRegistryEntry {
    std::string display_name;
    std::string display_version;
    std::string install_location;
    std::string display_icon;
    std::string uninstall_string;
    bool operator==(const UninstallRegistryEntry&) const = default;
};

}  // namespace vantorel
