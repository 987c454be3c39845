// The program's settings (settings.json): reading, writing, the data-root pointer file beside
// them, the rules that turn stored or requested workspace and renderer names into canonical ones,
// and the busy guard of the commands that switch what the library shows.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/guarded.hpp"
#include "records/settings_records.hpp"

namespace vantorel::library {

// The workspaces that take part in switching, in their fixed order.
inline constexpr std::string_view workspace_blender = "blender";
inline constexpr std::string_view workspace_max = "max";

// settings.json decoded and normalised, or, when the file is missing, unreadable, undecodable or
// its root blank, the settings built from the installer's choices (machine-wide installer
// options) with the configuration folder as root. Reads the file and the installer options on
// every call; never writes and never fails.
ManagerSettings load_manager_settings();

// Writes settings.json (indented by two spaces, all five keys) unless it already holds exactly
// these bytes, then brings data-root.txt up to date. The new file is written into a reserved
// stage file beside it, flushed and renamed over settings.json, so readers see the old or the new
// file and a failed save leaves the old one (and no stage file). A settings.json that exists but
// would not be read (undecodable, blank root) is first kept as settings.json.damaged-<unix
// seconds>; one that cannot be read at all is not overwritten (its read error is answered).
// Messages: the system's text of the failing step, or the reservation's message.
std::expected<void, std::string> save_manager_settings(const ManagerSettings& settings);

// Writes data-root.txt in the configuration folder: the cleaned root (`app::clean_root_text`; the
// configuration folder when nothing is left) joined with "vantorel", without a line end. A file
// that already holds exactly that text is left untouched; otherwise it is replaced atomically.
// The configuration folder must exist (it is not created); the system's text on failure.
std::expected<void, std::string> record_data_root_pointer(const std::filesystem::path& root);

// Takes ResourceLibraryLock without waiting; "资源正在处理，请完成后再切换工作区或资料目录。" while
// anybody holds it or when it is poisoned. The caller holds the guard until it answers.
std::expected<GuardedLock::Lock, std::string> try_lock_resource_library();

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

}  // namespace vantorel::library
