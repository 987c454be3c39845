// Small rules over folders, folder entries and file names that several subsystems share. Each is
// pure or only reads the file system; none fails. Tests on a folder entry look at the entry's own
// type and never follow a symbolic link.
#pragma once

#include <compare>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vantorel::system {

// "Default", "Guest Profile", or "Profile " followed by one or more ASCII digits.
bool is_browser_profile_folder(std::string_view name);

}  // namespace vantorel::system
