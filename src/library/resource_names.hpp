// The rule for resource names given by the user.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vantorel::library {

inline constexpr std::size_t max_resource_name_chars = 120;

// The name trimmed of Unicode white space, or the reason it cannot be used: "资源名称不能为空",
// "资源名称不能超过 120 个字符" (counted in characters), or, for a control character
// (U+0000-U+001F, U+007F-U+009F) or one of \ / : * ? " < > |, "资源名称不能包含 \ / : * ? " < > |".
std::expected<std::string, std::string> validate_resource_name(std::string_view name);

}  // namespace vantorel::library
