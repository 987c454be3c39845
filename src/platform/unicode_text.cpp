/*
 * Decodes UTF-8 one sequence at a time and builds validation, repair, trimming and cutting on that
 * one decoder. A decoded length of 0 marks bad input, and the callers differ in what they make of
 * it: is_valid_utf8 fails, lossy_utf8 and first_unicode_chars step over one byte, trim_unicode
 * stops. The ASCII case functions work on plain bytes and do not decode.
 */
#include "platform/unicode_text.hpp"

namespace vantorel::platform {

bool is_unicode_white_space(char32_t cp) {
    switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return cp >= 0x2000 && cp <= 0x200A;
    }
}

// On failure cp keeps its old value, so callers must test the length before using it. Example: E2
// 82 AC gives 2 from the lead byte, then 0x82, then 0x20AC, and the length 3.
std::size_t decode_utf8_at(std::string_view text, std::size_t pos, char32_t& cp) {
    if (pos >= text.size()) return 0;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t len = 0;
    char32_t value = 0;
    char32_t min = 0;
    // C0 and C1 could only begin overlong forms and F5 upwards only values above U+10FFFF, so they
    // fall to the last branch together with stray continuation bytes.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, value = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, value = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, value = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (pos + len > text.size()) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        const unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) return 0;
        value = (value << 6) | (b & 0x3F);
    }
    // The lead byte alone does not rule these out: E0 80 AF yields 0x2F, below the minimum 0x800,
    // and ED A0 80 yields the surrogate 0xD800.
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    cp = value;
    return len;
}

bool is_valid_utf8(std::string_view text) {
    std::size_t pos = 0;
    char32_t cp = 0;
    while (pos < text.size()) {
        const std::size_t len = decode_utf8_at(text, pos, cp);
        if (len == 0) return false;
        pos += len;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    char32_t cp = 0;
    while (pos < bytes.size()) {
        const std::size_t len = decode_utf8_at(bytes, pos, cp);
        if (len == 0) {
            out.append("\xEF\xBF\xBD");
            // Skipping a single byte keeps valid text behind a broken sequence: E2 41 becomes
            // U+FFFD followed by A.
            ++pos;
            continue;
        }
        out.append(bytes.substr(pos, len));
        pos += len;
    }
    return out;
}

std::string_view trim_unicode(std::string_view text) {
    std::size_t begin = 0;
    char32_t cp = 0;
    while (begin < text.size()) {
        const std::size_t len = decode_utf8_at(text, begin, cp);
        if (len == 0 || !is_unicode_white_space(cp)) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last sequence (at most four bytes).
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        const std::size_t len = decode_utf8_at(text, start, cp);
        // The length must cover the whole step back. In 78 20 80 the step reaches the space, which
        // decodes to 1 byte out of 2, so the stray 80 stays and trimming ends.
        if (len != end - start || !is_unicode_white_space(cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string ascii_lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Bytes from 0x80 up are left alone, so multi-byte sequences survive and the locale has no
        // influence.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string first_unicode_chars(std::string_view text, std::size_t limit) {
    std::size_t pos = 0;
    for (std::size_t count = 0; count < limit && pos < text.size(); ++count) {
        char32_t cp = 0;
        const std::size_t length = decode_utf8_at(text, pos, cp);
        // An invalid byte still advances by one, otherwise the rest of the count would be spent on
        // the same position.
        pos += length == 0 ? 1 : length;
    }
    return std::string(text.substr(0, pos));
}

}  // namespace vantorel::platform
