#include "records/settings_records.hpp"

namespace vantorel {

VANTOREL_RECORD_TABLE(ManagerSettings,
    VANTOREL_FIELD(root_directory, "rootDirectory", Required),
    VANTOREL_FIELD(active_workspace, "activeWorkspace", Defaulted),
    VANTOREL_FIELD(enabled_workspaces, "enabledWorkspaces", OptionalDefaulted),
    VANTOREL_FIELD(enabled_renderers_by_workspace, "enabledRenderersByWorkspace", Defaulted),
    VANTOREL_FIELD(preview_cache_profile, "previewCacheProfile", Defaulted))

std::string serialize_manager_settings_pretty(const ManagerSettings& settings) {
    return json::to_pretty(settings);
}

VANTOREL_RECORD_TABLE(ManagerStorageInfo,
    VANTOREL_FIELD(root_directory, "rootDirectory", NotRead),
    VANTOREL_FIELD(workspace, "workspace", NotRead),
    VANTOREL_FIELD(enabled_workspaces, "enabledWorkspaces", NotRead),
    VANTOREL_FIELD(enabled_renderers_by_workspace, "enabledRenderersByWorkspace", NotRead),
    VANTOREL_FIELD(workspace_directory, "workspaceDirectory", NotRead),
    VANTOREL_FIELD(using_default_root, "usingDefaultRoot", NotRead),
    VANTOREL_FIELD(config_file, "configFile", NotRead),
    VANTOREL_FIELD(installed_file, "installedFile", NotRead),
    VANTOREL_FIELD(export_names_file, "exportNamesFile", NotRead),
    VANTOREL_FIELD(resource_categories_file, "resourceCategoriesFile", NotRead),
    VANTOREL_FIELD(resource_files_file, "resourceFilesFile", NotRead),
    VANTOREL_FIELD(asset_library_directory, "assetLibraryDirectory", NotRead),
    VANTOREL_FIELD(shared_asset_library_directory, "sharedAssetLibraryDirectory", NotRead),
    VANTOREL_FIELD(plugins_directory, "pluginsDirectory", NotRead),
    VANTOREL_FIELD(resources_directory, "resourcesDirectory", NotRead),
    VANTOREL_FIELD(downloads_directory, "downloadsDirectory", NotRead),
    VANTOREL_FIELD(temp_directory, "tempDirectory", NotRead),
    VANTOREL_FIELD(migration_warning, "migrationWarning", NotRead))

VANTOREL_RECORD_TABLE(FavoritePluginSyncRef,
    VANTOREL_FIELD(workspace, "workspace", Required),
    VANTOREL_FIELD(resource_id, "resourceId", Required),
    VANTOREL_FIELD(slug, "slug", Required),
    VANTOREL_FIELD(title, "title", Required),
    VANTOREL_FIELD(category, "category", Required),
    VANTOREL_FIELD(file_type, "fileType", Required),
    VANTOREL_FIELD(added_at, "addedAt", Required))

VANTOREL_RECORD_TABLE(DesktopIconSyncPosition,
    VANTOREL_FIELD(x, "x", Required),
    VANTOREL_FIELD(y, "y", Required))

VANTOREL_RECORD_TABLE(DesktopSyncSettings,
    VANTOREL_FIELD(workspace, "workspace", OptionalDefaulted, OmitWhenNone),
    VANTOREL_FIELD(favorite_plugins, "favoritePlugins", OptionalDefaulted, OmitWhenNone),
    VANTOREL_FIELD(blender_export_names, "blenderExportNames", OptionalDefaulted, OmitWhenNone),
    VANTOREL_FIELD(blender_addon_presets, "blenderAddonPresets", OptionalDefaulted, OmitWhenNone),
    VANTOREL_FIELD(desktop_icon_position, "desktopIconPosition", OptionalDefaulted, OmitWhenNone))

// desktop-icon.json: its whole text must be one JSON object.
VANTOREL_OBJECT_RECORD_TABLE(DesktopIconPosition,
    VANTOREL_FIELD(x, "x", Required),
    VANTOREL_FIELD(y, "y", Required),
    VANTOREL_FIELD(visible, "visible", Defaulted),
    VANTOREL_FIELD(size, "size", Defaulted))

std::string serialize_desktop_icon_position_pretty(const DesktopIconPosition& position) {
    return json::to_pretty(position);
}

VANTOREL_RECORD_TABLE(DesktopIconShortcutConfig,
    VANTOREL_FIELD(enabled, "enabled", Defaulted),
    VANTOREL_FIELD(shortcut, "shortcut", Defaulted))

std::string serialize_desktop_icon_shortcut_config_pretty(const DesktopIconShortcutConfig& config) {
    return json::to_pretty(config);
}

VANTOREL_RECORD_TABLE(DesktopIconShortcutStatus,
    VANTOREL_FIELD(enabled, "enabled", NotRead),
    VANTOREL_FIELD(shortcut, "shortcut", NotRead),
    VANTOREL_FIELD(registered, "registered", NotRead))

VANTOREL_RECORD_TABLE(WindowGeometry,
    VANTOREL_FIELD(x, "x", Required),
    VANTOREL_FIELD(y, "y", Required),
    VANTOREL_FIELD(width, "width", Required),
    VANTOREL_FIELD(height, "height", Required),
    VANTOREL_FIELD(maximized, "maximized", Required))

std::string serialize_window_geometry_pretty(const WindowGeometry& geometry) {
    return json::to_pretty(geometry);
}

VANTOREL_RECORD_TABLE(SingleScreenButtonCenter,
    VANTOREL_FIELD(x, "x", Required, WriteNever),
    VANTOREL_FIELD(y, "y", Required, WriteNever))

}  // namespace vantorel
