// The program's settings (settings.json) as every subsystem reads them: the stored file decoded
// and normalised, the installer's defaults, and the rules that turn stored or requested workspace
// and renderer names into canonical ones. Writing them is the library's (library/settings_save).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/settings_records.hpp"

namespace vantorel::base {

// The workspaces that take part in switching, in their fixed order.
inline constexpr std::string_view workspace_blender = "blender";

inline constexpr std::string_view workspace_max = "max";

// settings.json decoded and normalised, or, when the file is missing, unreadable, undecodable or
// its root blank, the settings built from the installer's choices (machine-wide installer
// options) with the configuration folder as root. Reads the file and the installer options on
// every call; never writes and never fails.
ManagerSettings load_manager_settings();

// While it lives, load_manager_settings on this thread reads the file at its first call and then
// answers that reading again, so that a command asking many times for the root, the workspace or
// a library folder reads them once. Meant for work under the library lock, while neither the
// root nor the workspace can change. A save of the settings on this thread (library/settings_save)
// makes the next call read the file again. Nested scopes share the outer one's reading.
class ManagerSettingsScope {
public:
    ManagerSettingsScope();
    ~ManagerSettingsScope();
    ManagerSettingsScope(const ManagerSettingsScope&) = delete;
    ManagerSettingsScope& operator=(const ManagerSettingsScope&) = delete;

private:
    bool outer_ = false;
};

// Drops the reading of an open ManagerSettingsScope on this thread (nothing without one).
void forget_scoped_manager_settings();

// The settings a stored text stands for, normalised; none when the text is not valid UTF-8, does
// not decode or names a blank root (such a file is ignored whole).
std::optional<ManagerSettings> manager_settings_from_text(const std::string& text);

// "max" when the trimmed text equals max ignoring ASCII case, "blender" otherwise.
std::string normalize_workspace_name(std::string_view workspace);

std::string default_active_workspace();

std::string default_preview_cache_profile();

// Stored workspaces normalised, or blender and max when none are stored.
std::vector<std::string> enabled_workspaces_of(const ManagerSettings& settings);

// The workspaces of the fixed order that some entry names (trimmed, ASCII case-insensitive).
std::vector<std::string> normalize_enabled_workspaces(const std::vector<std::string>& workspaces);

// The stored entry for exactly that workspace name, normalised, else the workspace's defaults.
std::vector<std::string> enabled_renderers_for(const ManagerSettings& settings, std::string_view workspace);

// The renderers the workspace offers (in its order) that some entry names; empty for a workspace
// that offers none.
std::vector<std::string> normalize_enabled_renderers(std::string_view workspace,
                                                     const std::vector<std::string>& renderers);

std::vector<std::string> default_enabled_renderers(std::string_view workspace);

// `enabled_renderers_for` of freshly loaded settings and the folder's last path component as
// written (not normalised: a folder "MAX" has no entry and no defaults; "" when there is none).
std::vector<std::string> enabled_renderers_of_workspace_folder(const std::filesystem::path& folder);

}  // namespace vantorel::base
