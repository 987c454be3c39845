// Small rules of the 3ds Max, Blender and installed-software code: Blender download offers,
// uninstall entries that belong to a DCC version, and the installer's workspace choices.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "extensions/uninstall_entries.hpp"

namespace vantorel::dcc {

// The folder of the Blender release site that holds one folder per release series.
inline constexpr std::string_view blender_release_folder_url = "https://download.blender.org/release/";

// How a Blender release link for this platform ends ("blender-<version><ending>").
inline constexpr std::string_view blender_windows_installer_ending = "-windows-x64.msi";
inline constexpr std::string_view blender_linux_archive_ending = "-linux-x64.tar.xz";
#ifdef _WIN32
inline constexpr std::string_view blender_installer_ending = blender_windows_installer_ending;
// The platform as the messages about release packages name it.
inline constexpr std::string_view blender_platform_name = "Windows x64";
#else
inline constexpr std::string_view blender_installer_ending = blender_linux_archive_ending;
inline constexpr std::string_view blender_platform_name = "Linux x64";
#endif

struct BlenderInstallerOffer {
    std::string version;            // the link's three-part version, e.g. "4.2.3"
    std::string requested_version;  // the requested series, e.g. "4.2"
    std::string download_url;
    bool operator==(const BlenderInstallerOffer&) const = default;
};

// A link of the release listing turned into a download offer for the requested two-part version,
// or none when the link is not a release of that series or no address can be formed.
std::optional<BlenderInstallerOffer> blender_installer_link(std::string_view requested_version,
                                                            std::string_view link_name);
// The same against another release folder address (the release site is a setting).
std::optional<BlenderInstallerOffer> blender_installer_link(std::string_view requested_version,
                                                            std::string_view link_name,
                                                            std::string_view release_folder_url);

// The relative reference resolved against the folder address, as a URL reader would join them;
// none when either cannot be read as an address.
std::optional<std::string> join_url(std::string_view base, std::string_view relative);

// (score, entry) when the uninstall entry belongs to the given workspace's ("max" or "blender")
// version and executable; the score (10 to 27) ranks candidates. None when it does not match.
std::optional<std::pair<std::uint32_t, UninstallRegistryEntry>> score_uninstall_entry(
    std::string_view workspace, std::string_view version, std::string_view executable,
    const UninstallRegistryEntry& entry);

// True when the entry's display name, as words, contains "3ds max".
bool is_3ds_max_uninstall_entry(const UninstallRegistryEntry& entry);

// The machine-wide key that holds the installer's choices.
inline constexpr std::string_view installer_options_key = "Software\\Vantorel\\Vantorel Manager\\InstallerOptions";

// The workspace name when the machine-wide registry value under `key` is, trimmed, exactly "1";
// none when it is anything else, missing or unreadable.
std::optional<std::string> installer_selected_workspace(std::string_view key, std::string_view workspace_name,
                                                        std::string_view value_name);

// True when the text is non-empty and holds ASCII digits only.
bool is_decimal_digits(std::string_view text);

}  // namespace vantorel::dcc
