/*
 * Checks a user's name and wraps it in ResourceName, whose private constructor makes this check
 * the only way to build one from text.
 */
#include "library/store/resource_names.hpp"

#include "platform/unicode_text.hpp"

namespace vantorel::library {

namespace {

bool is_forbidden_in_name(char32_t cp) {
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
    switch (cp) {
    case U'\\': case U'/': case U':': case U'*': case U'?': case U'"': case U'<': case U'>': case U'|':
        return true;
    default:
        return false;
    }
}

}  // namespace

std::expected<ResourceName, std::string> validate_resource_name(std::string_view name) {
    const std::string_view trimmed = platform::trim_unicode(name);
    if (trimmed.empty()) return std::unexpected(std::string("资源名称不能为空"));

    // Each character, a byte that is not valid UTF-8 counting as one.
    std::size_t chars = 0;
    // Only noted during the loop, so that length is reported first: a name of 130 characters with
    // a "/" in it gets the length message.
    bool forbidden = false;
    for (std::size_t pos = 0; pos < trimmed.size();) {
        char32_t cp = 0;
        const std::size_t length = platform::decode_utf8_at(trimmed, pos, cp);
        if (length == 0) {
            // Steps over one undecodable byte, so the loop moves on and the byte counts towards
            // the limit.
            pos += 1;
        } else {
            forbidden = forbidden || is_forbidden_in_name(cp);
            pos += length;
        }
        ++chars;
    }
    if (chars > max_resource_name_chars) return std::unexpected(std::string("资源名称不能超过 120 个字符"));
    if (forbidden) return std::unexpected(std::string("资源名称不能包含 \\ / : * ? \" < > |"));
    // Compared after trimming, so " .. " is refused too, while "..a" passes.
    if (trimmed == "." || trimmed == "..") return std::unexpected(std::string("资源名称不能为 . 或 .."));
    return ResourceName(std::string(trimmed));
}

}  // namespace vantorel::library
