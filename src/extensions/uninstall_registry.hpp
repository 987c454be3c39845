// The programs listed in the system's uninstall registry.
#pragma once

#include <vector>

#include "extensions/uninstall_entries.hpp"

namespace vantorel::extensions {

// Where the uninstall entries are kept under each root.
inline constexpr const char* uninstall_registry_key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// The entries of the machine-wide 64-bit view, then the machine-wide 32-bit view, then the
// current user, each in registry order. A sub-key whose DisplayName or UninstallString is missing
// or blank is left out; values keep their stored text (not trimmed); nothing is merged or
// de-duplicated. A root that cannot be read contributes nothing. Never fails.
std::vector<UninstallRegistryEntry> list_uninstall_registry_entries();

}  // namespace vantorel::extensions
