// Base64 in the standard alphabet with "=" padding (RFC 4648 section 4), decoded strictly: the
// length is a multiple of four, padding is present and canonical, the unused low bits of the last
// character are zero and nothing but alphabet characters stands before the padding.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::base {

std::string encode_base64(std::string_view bytes);

// The decoded bytes; none for text that breaks any of the rules above.
std::optional<std::string> decode_base64_strict(std::string_view text);

// The same decoding with the reason of a refusal: "Invalid symbol 58, offset 4." (a character
// outside the alphabet, "=" inside the text included), "Invalid input length." (a length no
// padding can mend), "Invalid padding" (missing or surplus "=") or "Invalid last symbol 66,
// offset 2." (non-zero unused bits).
std::expected<std::string, std::string> decode_base64_explained(std::string_view text);

}  // namespace vantorel::base
