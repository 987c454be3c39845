// The numbered names of a batch rename.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "library/store/resource_names.hpp"

namespace vantorel::library {

// `count` names "<prefix><number>" for a batch rename. The prefix is trimmed. A title (trimmed)
// counts when it is longer than the prefix, begins with the prefix (ASCII letters compared
// ignoring case) and the rest is ASCII digits that fit an unsigned 64-bit number; of those the
// largest number m and the largest digit count d are kept. Without a counted title the numbers
// run from 1 and are padded to the digits of `count`, at least 2; otherwise they run from m + 1,
// padded to the larger of d and the digits of m + count. "同前缀资源序号已达到上限。" when the
// numbers would pass the largest 64-bit value; every name must pass
// `library::validate_resource_name`, whose first refusal is the answer.
std::expected<std::vector<ResourceName>, std::string> numbered_batch_names(std::string_view prefix,
                                                                           const std::vector<std::string>& titles,
                                                                           std::uint64_t count);

}  // namespace vantorel::library
