#include "system/browser_profiles.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

namespace vantorel::system {

namespace {
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

bool is_browser_profile_folder(std::string_view name) {
    if (name == "Default" || name == "Guest Profile") return true;
    static constexpr std::string_view prefix = "Profile ";
    if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
    return std::ranges::all_of(name.substr(prefix.size()), is_ascii_digit);
}

}  // namespace vantorel::system
