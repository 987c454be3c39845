// Text rules shared by every subsystem: Unicode white space, UTF-8 validity and the ASCII-only
// case folding used for names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantorel::platform {

// The Unicode White_Space property (tab to carriage return, space, NEL, no-break space, the
// typographic spaces, line and paragraph separators, ideographic space).
bool is_unicode_white_space(char32_t cp);

// Decodes the UTF-8 sequence at `pos`: its length, or 0 when the bytes there are not valid
// UTF-8 (overlong forms, surrogates and values above U+10FFFF included).
std::size_t decode_utf8_at(std::string_view text, std::size_t pos, char32_t& cp);

bool is_valid_utf8(std::string_view text);

// The bytes as UTF-8 text, each invalid byte replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Removes leading and trailing Unicode white space. Bytes that are not valid UTF-8 are not white
// space and stop the trimming.
std::string_view trim_unicode(std::string_view text);

// The first `limit` characters (Unicode scalar values) of the text; a byte that is not valid
// UTF-8 counts as one.
std::string first_unicode_chars(std::string_view text, std::size_t limit);

// Folds A to Z only.
std::string ascii_lowercase(std::string_view text);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace vantorel::platform
