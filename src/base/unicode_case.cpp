#include "base/unicode_case.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

namespace vantorel::base {

namespace {

// A code point whose full lower-casing is itself and that never changes the lower-casing of its
// neighbours: ASCII other than A-Z, and U+3000..U+9FFF (CJK punctuation, kana, Hangul
// compatibility jamo, CJK ideographs; none of them has a case).
bool caseless_code_point(char32_t c) { return (c < 0x80 && !(c >= 'A' && c <= 'Z')) || (c >= 0x3000 && c <= 0x9FFF); }

// The full lower-casing without ICU for texts made of ASCII and caseless code points only.
std::optional<std::string> lowercase_without_icu(std::string_view utf8) {
    std::string out(utf8);
    for (std::size_t i = 0; i < out.size();) {
        const auto byte = static_cast<unsigned char>(out[i]);
        if (byte < 0x80) {
            if (byte >= 'A' && byte <= 'Z') out[i] = static_cast<char>(byte | 0x20);
            ++i;
            continue;
        }
        // Three-byte sequences of U+3000..U+9FFF start with E3..E9.
        if (byte < 0xE3 || byte > 0xE9 || i + 2 >= out.size()) return std::nullopt;
        const auto b1 = static_cast<unsigned char>(out[i + 1]);
        const auto b2 = static_cast<unsigned char>(out[i + 2]);
        if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return std::nullopt;
        const char32_t c = (static_cast<char32_t>(byte & 0x0F) << 12) | (static_cast<char32_t>(b1 & 0x3F) << 6) | (b2 & 0x3F);
        if (!caseless_code_point(c)) return std::nullopt;
        i += 3;
    }
    return out;
}

}  // namespace

std::string full_lowercase(std::string_view utf8) {
    if (auto plain = lowercase_without_icu(utf8)) return std::move(*plain);
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(
        utf8.data(), static_cast<std::int32_t>(std::min<std::size_t>(utf8.size(), std::numeric_limits<std::int32_t>::max()))));
    text.toLower(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace vantorel::base
