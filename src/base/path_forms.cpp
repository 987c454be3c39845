#include "base/path_forms.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "base/file_utils.hpp"

namespace vantorel::base {

namespace {

std::filesystem::path canonical_or_unchanged(const std::filesystem::path& path) {
    std::error_code error;
    auto resolved = std::filesystem::canonical(path, error);
    if (error) return path;
    return resolved;
}

}  // namespace

std::string to_forward_slash_path(const std::filesystem::path& path) {
    std::string text = lossy_utf8(path.native());
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

std::string canonical_slash_path(const std::filesystem::path& path) {
    return to_forward_slash_path(canonical_or_unchanged(path));
}

std::string canonical_path_key(const std::filesystem::path& path) {
    std::string key = canonical_slash_path(path);
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    return key;
}

std::string relative_path_key(std::string_view path_text, const std::filesystem::path& base) {
    const std::string trimmed(trim_unicode_whitespace(path_text));
    const auto parts = path_component_texts(trimmed);
    const auto base_parts = path_component_texts(base);

    std::string chosen = trimmed;
    if (base_parts.size() <= parts.size() && std::equal(base_parts.begin(), base_parts.end(), parts.begin())) {
        chosen.clear();
        for (std::size_t i = base_parts.size(); i < parts.size(); ++i) {
            if (!chosen.empty() && chosen.back() != '/') chosen.push_back('/');
            chosen += parts[i];
        }
    }
    return canonical_slash_path(chosen);
}

std::filesystem::path join_owned_component(const std::filesystem::path& folder, const std::filesystem::path& name) {
    return folder / name;
}

}  // namespace vantorel::base
