// Dotted version numbers such as "1.10.2".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vantorel::update {

// The numbers of a version of exactly `count` parts, each an unsigned 32-bit decimal number
// (ASCII digits with an optional leading "+", no empty part, no white space, no overflow).
std::optional<std::vector<std::uint32_t>> parse_dotted_version(std::string_view text, std::size_t count);

}  // namespace vantorel::update
