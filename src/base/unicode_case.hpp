// Lower-casing by Unicode's rules, for texts compared or searched without regard to case.
#pragma once

#include <string>
#include <string_view>

namespace vantorel::base {

// The text with every character lower-cased by Unicode's full rules (root locale).
std::string full_lowercase(std::string_view utf8);
// The same appended to `out`.
void append_full_lowercase(std::string_view utf8, std::string& out);

}  // namespace vantorel::base
