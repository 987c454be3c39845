// Records of the program's own settings.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/json_codec.hpp"

namespace vantorel {

// The content of settings.json in the configuration folder.
struct ManagerSettings {
    std::string root_directory;
    std::string active_workspace = "blender";
    // None: no choice stored, both workspaces enabled.
    std::optional<std::vector<std::string>> enabled_workspaces;
    std::map<std::string, std::vector<std::string>> enabled_renderers_by_workspace;
    std::string preview_cache_profile = "standard";
};
VANTOREL_RECORD(ManagerSettings);

// settings.json's text: indented by two spaces, all five keys.
std::string serialize_manager_settings_pretty(const ManagerSettings& settings);

// The library root, the active workspace and the places of the library's folders and files, as
// answered by the storage commands. Only written; built from the settings and the folder layout.
struct ManagerStorageInfo {
    std::string root_directory;
    std::string workspace;  // "max" or "blender"
    std::vector<std::string> enabled_workspaces;
    std::map<std::string, std::vector<std::string>> enabled_renderers_by_workspace;
    std::string workspace_directory;
    bool using_default_root = false;
    std::string config_file;
    std::string installed_file;
    std::string export_names_file;
    std::string resource_categories_file;
    std::string resource_files_file;
    std::string asset_library_directory;
    std::string shared_asset_library_directory;
    std::string plugins_directory;
    std::string resources_directory;
    std::string downloads_directory;
    std::string temp_directory;
    std::string migration_warning;  // empty unless a root change left something to tell

    bool operator==(const ManagerStorageInfo&) const = default;
};
VANTOREL_RECORD(ManagerStorageInfo);

// One favourite plug-in carried between computers, inside DesktopSyncSettings.
struct FavoritePluginSyncRef {
    std::string workspace;
    std::string resource_id;
    std::string slug;
    std::string title;
    std::string category;
    std::string file_type;
    std::uint64_t added_at = 0;  // Unix seconds

    bool operator==(const FavoritePluginSyncRef&) const = default;
};
VANTOREL_RECORD(FavoritePluginSyncRef);

// The desktop icon's place, inside DesktopSyncSettings (no visibility, no size).
struct DesktopIconSyncPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;

    bool operator==(const DesktopIconSyncPosition&) const = default;
};
VANTOREL_RECORD(DesktopIconSyncPosition);

// The settings that follow the user to another computer. Every field is optional: a field that
// is none was not collected, or is not to be applied, and is left out when written.
struct DesktopSyncSettings {
    std::optional<std::string> workspace;
    std::optional<std::vector<FavoritePluginSyncRef>> favorite_plugins;
    std::optional<std::map<std::string, std::string>> blender_export_names;
    // The add-on presets document as a whole; a JSON null reads as none.
    std::optional<nlohmann::json> blender_addon_presets;
    std::optional<DesktopIconSyncPosition> desktop_icon_position;

    bool operator==(const DesktopSyncSettings&) const = default;
};
VANTOREL_RECORD(DesktopSyncSettings);

// The content of desktop-icon.json. `size` is kept as stored; it is normalised where it is used.
struct DesktopIconPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool visible = true;
    std::string size = "small";  // "small", "medium" or "large"

    bool operator==(const DesktopIconPosition&) const = default;
};
VANTOREL_RECORD(DesktopIconPosition);

// desktop-icon.json's text: indented by two spaces, all four keys.
std::string serialize_desktop_icon_position_pretty(const DesktopIconPosition& position);

// The content of desktop-icon-shortcut.json: the global shortcut that shows or hides the icon.
struct DesktopIconShortcutConfig {
    bool enabled = true;
    std::string shortcut = "Alt+.";

    bool operator==(const DesktopIconShortcutConfig&) const = default;
};
VANTOREL_RECORD(DesktopIconShortcutConfig);

// desktop-icon-shortcut.json's text: indented by two spaces, both keys.
std::string serialize_desktop_icon_shortcut_config_pretty(const DesktopIconShortcutConfig& config);

// The shortcut setting and whether its last registration with the system succeeded. Only written.
struct DesktopIconShortcutStatus {
    bool enabled = false;
    std::string shortcut;
    bool registered = false;

    bool operator==(const DesktopIconShortcutStatus&) const = default;
};
VANTOREL_RECORD(DesktopIconShortcutStatus);

// The content of window.json: the main window's outer rectangle in screen coordinates. While
// the window is maximised the rectangle is the one saved before.
struct WindowGeometry {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool maximized = false;

    bool operator==(const WindowGeometry&) const = default;
};
VANTOREL_RECORD(WindowGeometry);

// window.json's text: indented by two spaces, all five keys.
std::string serialize_window_geometry_pretty(const WindowGeometry& geometry);

// The centre of the single-screen mode's button inside the window. Only read (a command
// argument); integers are taken as floating point.
struct SingleScreenButtonCenter {
    double x = 0.0;
    double y = 0.0;

    bool operator==(const SingleScreenButtonCenter&) const = default;
};
VANTOREL_RECORD(SingleScreenButtonCenter);

}  // namespace vantorel
