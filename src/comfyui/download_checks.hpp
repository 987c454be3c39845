// Checks that every ComfyUI download shares: the published SHA-256 in normal form and the safety
// of a relative path taken from a package or a workflow.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::comfyui {

inline constexpr std::string_view invalid_sha256_message = "工作流中的 SHA-256 格式无效。";

// A digest as 64 lower-case hexadecimal digits, none, or "工作流中的 SHA-256 格式无效。".
// The digest is trimmed and lower-cased; a blank one gives none. A given algorithm must be
// "sha256" or "sha-256" (trimmed, any case), any other gives none. A "sha256:" or "sha-256:"
// prefix is removed; without one and without an algorithm, a text that is not 64 bytes long is no
// digest at all. What is left must be 64 hexadecimal digits.
std::expected<std::optional<std::string>, std::string> normalize_expected_sha256(
    std::optional<std::string_view> digest, std::optional<std::string_view> algorithm);

// True when the path is not empty and made only of ordinary names and "." parts, separated by
// "/" or "\": no drive ("C:"), no share or root (a leading separator), no "..".
bool is_safe_relative_path(std::string_view path);

}  // namespace vantorel::comfyui
