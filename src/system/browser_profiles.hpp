// Browser profile folders, as the software cache scan finds them.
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
