// Membership of a text in a list, byte for byte or ignoring ASCII case.
#pragma once

#include <compare>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vantorel::base {

// ---- lists and records -----------------------------------------------------------------------

// The text equals none of the list's texts, byte for byte.
bool is_not_listed(const std::vector<std::string>& list, std::string_view text);

// The name equals one of the list's texts, trimmed, ASCII letters compared ignoring case.
bool is_listed_ignoring_case(const std::vector<std::string>& list, std::string_view name);

}  // namespace vantorel::base
