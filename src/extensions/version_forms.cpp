/*
 * Shortens a dotted version to its first two non-empty parts, taken as text without checking for
 * digits.
 */
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "extensions/uninstall_entries.hpp"

namespace vantorel::extensions {

std::string major_minor_version(std::string_view version) {
    std::vector<std::string_view> parts;
    // Empty parts are passed over: "1..2.3" gives "1.2".
    for (std::size_t pos = 0; pos <= version.size() && parts.size() < 2;) {
        // Without a further dot, the end is the text's size, and the next position ends the loop.
        const std::size_t end = std::min(version.find('.', pos), version.size());
        if (end > pos) parts.push_back(version.substr(pos, end - pos));
        pos = end + 1;
    }
    std::string out;
    for (const auto part : parts) {
        if (!out.empty()) out += '.';
        out += part;
    }
    return out;
}

}  // namespace vantorel::extensions
