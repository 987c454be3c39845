/*
 * Turns a path or file name into values a record can carry: a hash-based id, a lower-case ASCII
 * slug and a modification time. The functions share no state and can be called in any order.
 */
#include "base/resource_ids.hpp"

#include <sys/stat.h>

#include "base/file_utils.hpp"
#include "base/path_forms.hpp"

namespace vantorel::base {

std::string path_resource_id(std::string_view prefix, const std::filesystem::path& path) {
    // The digest covers the path's text, not the file's contents, so editing a file in place keeps
    // its id.
    const std::string digest = bytes_sha256_hex(canonical_slash_path(path));
    return std::string(prefix) + "-" + digest.substr(0, 16);
}

std::string slugify_file_name(std::string_view name) {
    const std::string text = lossy_utf8(name);
    std::string slug;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // One "-" per character: skip the continuation bytes.
            slug.push_back('-');
            while (i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) ++i;
        } else if (c >= 'A' && c <= 'Z') {
            slug.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
            slug.push_back(static_cast<char>(c));
        } else {
            slug.push_back('-');
        }
    }
    // Only the ends are trimmed and inner runs of dashes stay: "Oak (2).max" becomes
    // "oak--2--max".
    const auto first = slug.find_first_not_of('-');
    if (first == std::string::npos) return "local-file";
    const auto last = slug.find_last_not_of('-');
    return slug.substr(first, last - first + 1);
}

std::uint64_t file_modified_or_now(const std::filesystem::path& path) {
    struct stat info {};
    // A negative time would wrap to a huge number in the unsigned result, so it is treated like a
    // failed read.
    if (::stat(path.c_str(), &info) == 0 && info.st_mtim.tv_sec >= 0)
        return static_cast<std::uint64_t>(info.st_mtim.tv_sec);
    return unix_time_seconds();
}

}  // namespace vantorel::base
