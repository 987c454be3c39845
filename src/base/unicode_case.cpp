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

// Appends the full lower-casing of texts made of ASCII and caseless code points only; false (with
// `out` as it was) for any other text.
bool append_lowercase_without_icu(std::string_view utf8, std::string& out) {
    const std::size_t start = out.size();
    out.append(utf8);
    for (std::size_t i = start; i < out.size();) {
        const auto byte = static_cast<unsigned char>(out[i]);
        if (byte < 0x80) {
            if (byte >= 'A' && byte <= 'Z') out[i] = static_cast<char>(byte | 0x20);
            ++i;
            continue;
        }
        // Three-byte sequences of U+3000..U+9FFF start with E3..E9.
        bool caseless = byte >= 0xE3 && byte <= 0xE9 && i + 2 < out.size();
        if (caseless) {
            const auto b1 = static_cast<unsigned char>(out[i + 1]);
            const auto b2 = static_cast<unsigned char>(out[i + 2]);
            const char32_t c =
                (static_cast<char32_t>(byte & 0x0F) << 12) | (static_cast<char32_t>(b1 & 0x3F) << 6) | (b2 & 0x3F);
            caseless = (b1 & 0xC0) == 0x80 && (b2 & 0xC0) == 0x80 && caseless_code_point(c);
        }
        if (!caseless) {
            out.resize(start);
            return false;
        }
        i += 3;
    }
    return true;
}

}  // namespace

void append_full_lowercase(std::string_view utf8, std::string& out) {
    if (append_lowercase_without_icu(utf8, out)) return;
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(
        utf8.data(), static_cast<std::int32_t>(std::min<std::size_t>(utf8.size(), std::numeric_limits<std::int32_t>::max()))));
    text.toLower(icu::Locale::getRoot());
    text.toUTF8String(out);  // appends
}

std::string full_lowercase(std::string_view utf8) {
    std::string out;
    append_full_lowercase(utf8, out);
    return out;
}

}  // namespace vantorel::base
