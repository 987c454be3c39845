/*
 * Splits paths by their text alone. relative_path_segments builds on path_components_below but
 * answers an empty list both for the base itself and for a path outside it; a caller that must
 * tell these apart needs path_components_below.
 */
#include "base/path_segments.hpp"

#include <algorithm>

#include "base/file_utils.hpp"

namespace vantorel::base {

std::optional<std::vector<std::string>> path_components_below(const std::filesystem::path& base,
                                                              const std::filesystem::path& path) {
    const auto base_parts = base::path_component_texts(base);
    auto parts = base::path_component_texts(path);
    // The size test guards std::equal, which would otherwise read past the end of a shorter path.
    if (base_parts.size() > parts.size() || !std::equal(base_parts.begin(), base_parts.end(), parts.begin()))
        return std::nullopt;
    parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(base_parts.size()));
    return parts;
}

// Trailing slashes go first because parent_path of "/a/b/" is "/a/b", not "/a".
std::optional<std::filesystem::path> parent_folder_of(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const std::filesystem::path whole{std::string(path)};
    std::filesystem::path parent = whole.parent_path();
    // A bare name has an empty parent, and the root is its own parent.
    if (parent.empty() || parent == whole) return std::nullopt;
    return parent;
}

std::vector<std::string> relative_path_segments(const std::filesystem::path& base, const std::filesystem::path& path) {
    std::vector<std::string> segments;
    const auto below = path_components_below(base, path);
    if (!below) return segments;
    for (const auto& part : *below) {
        const std::string text = base::lossy_utf8(part);
        const std::string_view trimmed = base::trim_unicode_whitespace(text);
        // Only "." is dropped; a ".." stays in the list as a segment.
        if (trimmed.empty() || trimmed == ".") continue;
        segments.emplace_back(trimmed);
    }
    return segments;
}

}  // namespace vantorel::base
