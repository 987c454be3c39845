/*
 * Normalises a published SHA-256 and screens a relative path by its text alone. A digest is
 * trimmed, lower-cased and freed of its prefix before its length and digits are tested, and that
 * order matters because is_hex accepts lower-case letters only. The path check splits by hand and
 * does not look at the disk.
 */
#include "comfyui/download_checks.hpp"

#include "platform/unicode_text.hpp"

namespace vantorel::comfyui {

namespace {

std::string_view trim_blanks(std::string_view text) { return platform::trim_unicode(text); }

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::expected<std::optional<std::string>, std::string> normalize_expected_sha256(
    std::optional<std::string_view> digest, std::optional<std::string_view> algorithm) {
    if (!digest) return std::nullopt;
    std::string value = ascii_lower(trim_blanks(*digest));
    if (value.empty()) return std::nullopt;
    if (algorithm) {
        const std::string name = ascii_lower(trim_blanks(*algorithm));
        if (name != "sha256" && name != "sha-256") return std::nullopt;
    }
    bool prefixed = false;
    for (std::string_view prefix : {"sha256:", "sha-256:"}) {
        if (value.starts_with(prefix)) {
            value = std::string(trim_blanks(std::string_view(value).substr(prefix.size())));
            prefixed = true;
            break;
        }
    }
    // Nothing marks such a text as SHA-256, so a wrong length means another kind of digest: 40
    // bare digits give none, while "sha256:" before the same 40 digits reaches the next line and
    // is an error.
    if (!prefixed && !algorithm && value.size() != 64) return std::nullopt;
    if (value.size() != 64) return std::unexpected(std::string(invalid_sha256_message));
    for (char c : value)
        if (!is_hex(c)) return std::unexpected(std::string(invalid_sha256_message));
    return value;
}

bool is_safe_relative_path(std::string_view path) {
    if (path.empty()) return false;
    if (path.front() == '/' || path.front() == '\\') return false;  // a root or a share
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
        return false;  // a drive
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        // The whole part is compared, so "a/../b" is refused while "a..b/c" passes.
        if (path.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

}  // namespace vantorel::comfyui
