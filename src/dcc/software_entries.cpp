#include "dcc/software_entries.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/manager_settings.hpp"
#include "extensions/name_words.hpp"
#include "platform/registry_store.hpp"
#include "platform/unicode_text.hpp"
#include "platform/url.hpp"
#include "update/dotted_version.hpp"

namespace vantorel::dcc {

std::optional<std::string> join_url(std::string_view base, std::string_view relative) {
    auto url = platform::parse_url(base);
    if (!url || url->has_opaque_path) return std::nullopt;
    url->query.reset();
    url->fragment.reset();
    std::string text = url->href();
    text.erase(text.rfind('/') + 1);
    auto joined = platform::parse_url(text + std::string(relative));
    if (!joined) return std::nullopt;
    return joined->href();
}

std::optional<BlenderInstallerOffer> blender_installer_link(std::string_view requested_version,
                                                            std::string_view link_name) {
    return blender_installer_link(requested_version, link_name, blender_release_folder_url);
}

std::optional<BlenderInstallerOffer> blender_installer_link(std::string_view requested_version,
                                                            std::string_view link_name,
                                                            std::string_view release_folder_url) {
    constexpr std::string_view prefix = "blender-";
    if (!link_name.starts_with(prefix) || !link_name.ends_with(blender_installer_ending) ||
        link_name.size() < prefix.size() + blender_installer_ending.size()) {
        return std::nullopt;
    }
    const std::string_view link_version =
        link_name.substr(prefix.size(), link_name.size() - prefix.size() - blender_installer_ending.size());
    const auto numbers = update::parse_dotted_version(link_version, 3);
    const auto requested = update::parse_dotted_version(requested_version, 2);
    if (!numbers || !requested || (*numbers)[0] != (*requested)[0] || (*numbers)[1] != (*requested)[1]) {
        return std::nullopt;
    }
    auto address = join_url(release_folder_url, fmt::format("Blender{}/{}", requested_version, link_name));
    if (!address) return std::nullopt;
    return BlenderInstallerOffer{std::string(link_version), std::string(requested_version), std::move(*address)};
}

std::optional<std::pair<std::uint32_t, UninstallRegistryEntry>> score_uninstall_entry(
    std::string_view workspace, std::string_view version, std::string_view executable,
    const UninstallRegistryEntry& entry) {
    using extensions::contains_phrase_outside_number;
    using extensions::path_is_within_folder;
    version = platform::trim_unicode(version);
    if (version.empty()) return std::nullopt;
    const std::string name = extensions::normalize_name_words(entry.display_name);
    if (workspace == base::workspace_max) {
        const std::string_view major = version.substr(0, version.find('.'));
        if (name != fmt::format("autodesk 3ds max {}", major) && name != fmt::format("3ds max {}", major)) {
            return std::nullopt;
        }
    } else if (workspace == base::workspace_blender) {
        constexpr std::string_view blender_prefix = "blender ";
        if (name != "blender" &&
            !(name.starts_with(blender_prefix) &&
              contains_phrase_outside_number(std::string_view(name).substr(blender_prefix.size()), version))) {
            return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    const bool in_name = contains_phrase_outside_number(entry.display_name, version);
    const bool in_version = contains_phrase_outside_number(entry.display_version, version);
    const bool in_location = contains_phrase_outside_number(entry.install_location, version) ||
                             contains_phrase_outside_number(entry.display_icon, version);
    if (!in_name && !in_version && !in_location) return std::nullopt;

    const bool executable_matches = path_is_within_folder(entry.install_location, executable) ||
                                    path_is_within_folder(entry.display_icon, executable);
    const bool no_executable = platform::trim_unicode(executable).empty();
    const bool passes = platform::trim_unicode(entry.install_location).empty()
                            ? platform::trim_unicode(entry.display_icon).empty() || executable_matches || no_executable
                            : no_executable || executable_matches;
    if (!passes) return std::nullopt;

    std::uint32_t score = 10;
    if (executable_matches) score += 8;
    if (in_name) score += 4;
    if (in_version) score += 3;
    if (in_location) score += 2;
    return std::pair(score, entry);
}

bool is_3ds_max_uninstall_entry(const UninstallRegistryEntry& entry) {
    return extensions::normalize_name_words(entry.display_name).find("3ds max") != std::string::npos;
}

std::optional<std::string> installer_selected_workspace(std::string_view key, std::string_view workspace_name,
                                                        std::string_view value_name) {
    const auto value = platform::read_registry_string(platform::RegistryRoot::LocalMachine, key, value_name);
    if (!value || platform::trim_unicode(*value) != "1") return std::nullopt;
    return std::string(workspace_name);
}

bool is_decimal_digits(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace vantorel::dcc
