#include "extensions/name_words.hpp"

#include <algorithm>

#include "platform/unicode_text.hpp"

namespace vantorel::extensions {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view strip_quotes(std::string_view text) {
    while (text.starts_with('"')) text.remove_prefix(1);
    while (text.ends_with('"')) text.remove_suffix(1);
    return text;
}

std::string backslash_key(std::string_view text) {
    std::string key = platform::ascii_lowercase(text);
    std::ranges::replace(key, '/', '\\');
    return key;
}

}  // namespace

std::string normalize_name_words(std::string_view text) {
    std::string out;
    bool pending_space = false;
    for (char c : text) {
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (letter || is_digit(c) || c == '.') {
            if (pending_space && !out.empty()) out.push_back(' ');
            pending_space = false;
            out.push_back(letter ? static_cast<char>(c | 0x20) : c);
        } else {
            pending_space = true;
        }
    }
    return out;
}

bool contains_phrase_outside_number(std::string_view text, std::string_view phrase) {
    const std::string haystack = platform::ascii_lowercase(text);
    const std::string needle = platform::ascii_lowercase(platform::trim_unicode(phrase));
    if (needle.empty()) return false;
    std::size_t from = 0;
    while (true) {
        const std::size_t at = haystack.find(needle, from);
        if (at == std::string::npos) return false;
        const std::size_t end = at + needle.size();
        const bool digit_before = at > 0 && is_digit(haystack[at - 1]);
        const bool digit_after = end < haystack.size() && is_digit(haystack[end]);
        if (!digit_before && !digit_after) return true;
        from = end;
    }
}

bool path_is_within_folder(std::string_view value, std::string_view path) {
    const std::string path_key = backslash_key(strip_quotes(platform::trim_unicode(path)));
    if (path_key.empty()) return false;
    std::string_view folder = strip_quotes(platform::trim_unicode(value));
    folder = folder.substr(0, folder.find(','));
    std::string folder_key = backslash_key(strip_quotes(platform::trim_unicode(folder)));
    while (folder_key.ends_with('\\')) folder_key.pop_back();
    if (folder_key.empty()) return false;
    return path_key == folder_key ||
           (path_key.starts_with(folder_key) && path_key.size() > folder_key.size() &&
            path_key[folder_key.size()] == '\\');
}

}  // namespace vantorel::extensions
