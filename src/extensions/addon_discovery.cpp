#include "extensions/addon_discovery.hpp"

#include <system_error>
#include <vector>

#include "base/file_utils.hpp"
#include "base/path_forms.hpp"
#include "extensions/uninstall_entries.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::extensions {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_ascii(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    return text;
}

// The numbers of a parenthesised version list starting at `open`, joined by ".".
std::string version_from_tuple(std::string_view text, std::size_t open) {
    const auto close = text.find(')', open + 1);
    const std::string_view inside =
        text.substr(open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1);
    std::string version;
    std::size_t start = 0;
    while (start <= inside.size()) {
        const auto comma = inside.find(',', start);
        const auto part =
            trim_ascii(inside.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        bool digits = !part.empty();
        for (char c : part) digits = digits && is_ascii_digit(c);
        if (digits) {
            if (!version.empty()) version += '.';
            version += part;
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return version;
}

bool is_version_component(std::string_view component) {
    if (component.empty() || !is_ascii_digit(component.front())) return false;
    for (char c : component)
        if (!is_ascii_digit(c) && c != '.') return false;
    return true;
}

std::filesystem::path canonical_or_given(const std::filesystem::path& path) {
    std::error_code ec;
    auto resolved = std::filesystem::canonical(path, ec);
    return ec ? path : resolved;
}

// The part of `target` below `root`, compared by whole components; none when it is not below.
std::optional<std::filesystem::path> part_below(const std::filesystem::path& root, const std::filesystem::path& target) {
    auto r = root.begin();
    auto t = target.begin();
    for (; r != root.end(); ++r, ++t) {
        if (r->empty()) continue;  // the empty last component of a root given with a trailing "/"
        if (t == target.end() || *r != *t) return std::nullopt;
    }
    std::filesystem::path rest;
    for (; t != target.end(); ++t)
        if (!t->empty()) rest /= *t;
    return rest;
}

}  // namespace

bool is_blender_user_addon_location(std::string_view slash_path) {
    return slash_path.find("/extensions/user_default/") != std::string_view::npos ||
           slash_path.find("/scripts/addons/") != std::string_view::npos;
}

bool is_skipped_addon_entry_name(std::string_view name) {
    const auto trimmed = platform::trim_unicode(name);
    return trimmed.empty() || trimmed.front() == '.' || trimmed.find(".bak-") != std::string_view::npos ||
           trimmed == "__pycache__";
}

std::string addon_version_from_bl_info(std::string_view text) {
    constexpr std::string_view key = "\"version\"";
    for (auto at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
        auto pos = at + key.size();
        while (pos < text.size() && (is_ascii_space(text[pos]) || text[pos] == ':' || text[pos] == '='))
            ++pos;
        if (pos >= text.size() || text[pos] != '(') continue;
        if (auto version = version_from_tuple(text, pos); !version.empty()) return version;
    }
    return {};
}

std::string toml_field_as_text(const toml::node& document, std::string_view key) {
    const auto* table = document.as_table();
    if (table == nullptr) return {};
    const auto* value = table->get(key);
    if (value == nullptr) return {};
    if (const auto* text = value->as_string()) return std::string(platform::trim_unicode(text->get()));
    if (const auto* number = value->as_integer()) return std::to_string(number->get());
    return {};
}

InstalledPlugin installed_plugin_from_found_addon(std::string_view blender_version, std::string_view name,
                                                  std::string_view id, std::string_view version,
                                                  const std::filesystem::path& location) {
    InstalledPlugin plugin;
    const auto display = platform::trim_unicode(name);
    plugin.name = display.empty() ? std::string(id) : std::string(display);
    plugin.version = std::string(platform::trim_unicode(version));
    plugin.platform = "blender";
    plugin.blender_version = std::string(blender_version);
    plugin.extension_id = std::string(id);
    plugin.install_directory = base::lossy_utf8(location.native());
    plugin.installed_at = 0;
    plugin.local_only = false;
    plugin.source = "other";
    return plugin;
}

std::optional<std::string> blender_version_from_install_path(std::string_view path_text) {
    std::vector<std::string_view> components;
    std::size_t start = 0;
    while (start <= path_text.size()) {
        auto end = path_text.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path_text.size();
        if (end > start) components.push_back(path_text.substr(start, end - start));
        start = end + 1;
    }
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        if (platform::equals_ignore_ascii_case(components[i], "blender") && is_version_component(components[i + 1]))
            return major_minor_version(components[i + 1]);
    }
    return std::nullopt;
}

bool lies_in_blender_addon_location(const std::filesystem::path& config_root, const std::filesystem::path& target) {
    const auto canonical_root = canonical_or_given(config_root);
    const auto canonical_target = canonical_or_given(target);
    auto rest = part_below(canonical_root, canonical_target);
    if (!rest) rest = part_below(config_root, canonical_target);
    if (!rest || rest->empty()) return false;
    for (const auto& component : *rest)
        if (component == "..") return false;
    return is_blender_user_addon_location(base::to_forward_slash_path(*rest));
}

}  // namespace vantorel::extensions
