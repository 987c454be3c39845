// Base64 in the standard alphabet with "=" padding (RFC 4648 section 4), decoded strictly: the
// length is a multiple of four, padding is present and canonical, the unused low bits of the last
// character are zero and nothing but alphabet characters stands before the padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantorel::base {

std::string encode_base64(std::string_view bytes);

// The decoded bytes; none for text that breaks any of the rules above.
std::optional<std::string> decode_base64_strict(std::string_view text);

}  // namespace vantorel::base
