// Desktop sync settings: the bundle of preferences (active workspace, favourite plug-ins, Blender
// export names, Blender add-on presets, desktop-icon position) that the front end carries between
// computers through the user's account. Collecting gathers the chosen kinds from this computer;
// applying writes a received bundle into its settings, library records and files, step by step,
// each failure answered at once with the earlier steps kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"
#include "records/settings_records.hpp"

namespace vantorel::library {

inline constexpr std::string_view no_sync_kind_message = "请至少选择一项同步内容";
inline constexpr std::string_view sync_workspace_invalid_message = "云端工作区设置无效";
inline constexpr std::string_view sync_render_running_message = "预览渲染正在进行，请等待队列结束后再同步工作区。";
inline constexpr std::string_view sync_favorites_too_many_message = "云端常用插件不能超过 2000 个";
inline constexpr std::string_view sync_favorite_workspace_message = "云端常用插件的 DCC 类型无效";
inline constexpr std::string_view sync_favorite_id_message = "云端常用插件资源标识无效";
inline constexpr std::string_view sync_export_names_too_many_message = "Blender 常用导出名称不能超过 2000 个";
inline constexpr std::string_view sync_export_names_too_long_message = "Blender 常用导出名称包含过长内容";
inline constexpr std::string_view sync_presets_format_message = "云端插件预设格式无效";
inline constexpr std::string_view sync_presets_too_many_message = "云端插件预设数量过多";
inline constexpr std::string_view sync_presets_too_large_message = "云端插件预设内容过大";

inline constexpr std::size_t max_synced_favorite_plugins = 2'000;
inline constexpr std::size_t max_synced_export_names = 2'000;
inline constexpr std::size_t max_synced_resource_id_chars = 180;
inline constexpr std::size_t max_export_name_key_chars = 200;
inline constexpr std::size_t max_export_name_chars = 80;
inline constexpr std::int32_t max_synced_icon_coordinate = 1'000'000;

// The kinds of settings a bundle can carry.
enum class SyncKind { workspace, favorite_plugins, blender_export_names, blender_addon_presets, desktop_icon_position };

// The kinds whose names ("workspace", "favoritePlugins", "blenderExportNames",
// "blenderAddonPresets", "desktopIconPosition") the request holds exactly (case-sensitive,
// untrimmed); other entries are ignored.
std::set<SyncKind> collect_sync_setting_keys(const std::vector<std::string>& requested);

// The desktop-icon window belongs to the program's top layer, which fills this hook at start-up.
struct DesktopIconSyncHook {
    // The icon's position: the stored one, else the window's.
    std::function<DesktopIconSyncPosition(platform::AppHandle&)> current_position;
    // Moves the window (when there is one) to the already clamped position, or to the primary
    // work area's corner when that position is on no monitor, then stores the position keeping
    // the stored visibility and size; the shell's or the write's failure text.
    std::function<std::expected<void, std::string>(platform::AppHandle&, DesktopIconSyncPosition)> apply_position;
};
void set_desktop_icon_sync_hook(DesktopIconSyncHook hook);

using SyncClock = std::function<std::chrono::system_clock::time_point()>;

// ---- the parts, on explicit files ---------------------------------------------------------------

// The favourite plug-in records of both workspace libraries of the root, sorted by workspace,
// title and id (bytes); a library's read message.
std::expected<std::vector<FavoritePluginSyncRef>, std::string> collect_favorite_plugins(
    const std::filesystem::path& root);

// The export names of the file (keys and names trimmed and cut, at most the first 2,000 counting
// members, for equal cut keys the later one); empty for a missing or unreadable file.
std::map<std::string, std::string> collect_blender_export_names(const std::filesystem::path& file);

// The presets document of the Blender workspace folder when the file holds at most 2 MiB of JSON
// that is an object with a non-empty `presets` array; none otherwise.
std::optional<nlohmann::json> collect_blender_addon_presets(const std::filesystem::path& workspace_folder);

// Marks exactly the bundle's plug-ins favourite in both workspace libraries of the root (see the
// apply); the first failure's message.
std::expected<void, std::string> apply_favorite_plugins(const std::filesystem::path& root,
                                                        const std::vector<FavoritePluginSyncRef>& favorites);

// Replaces the export names file with the bundle's names, keeping the other members of entries
// that stay; written atomically. The message of a refused bundle (file untouched) or of the write.
std::expected<void, std::string> apply_blender_export_names(const std::filesystem::path& file,
                                                            const std::map<std::string, std::string>& names,
                                                            std::chrono::system_clock::time_point now);

// Checks the received presets document and replaces the workspace folder's presets file with it
// through the presets' one locked writer.
std::expected<void, std::string> apply_blender_addon_presets(const std::filesystem::path& workspace_folder,
                                                             const nlohmann::json& document);

// ---- the commands ---------------------------------------------------------------------------------

std::expected<DesktopSyncSettings, std::string> collect_desktop_sync_settings(
    platform::AppHandle& app, const std::vector<std::string>& sync_types);

// Applies the present members in order (workspace, favourites, export names, presets, icon
// position) under the shared migration guard and answers the storage information.
std::expected<ManagerStorageInfo, std::string> apply_desktop_sync_settings(
    platform::AppHandle& app, const DesktopSyncSettings& settings,
    const SyncClock& clock = [] { return std::chrono::system_clock::now(); });

}  // namespace vantorel::library
