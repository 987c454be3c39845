// One program listed in the system's uninstall registry.
#pragma once

#include <string>
#include <string_view>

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

namespace extensions {

// The major.minor form of a version text: its first two non-empty parts between dots, joined by
// a dot ("4.2.1" gives "4.2", "4" gives "4", "4.2 LTS" stays whole).
std::string major_minor_version(std::string_view version);

}  // namespace extensions

}  // namespace vantorel
