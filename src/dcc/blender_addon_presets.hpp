// The Blender add-on presets: named lists of add-ons kept in one JSON document of the Blender
// workspace folder (`profiles/blender-addon-presets.json`), changed one action at a time, with a
// revision counter and a file signature for cheap change checks, and the add-on install requests
// file beside it.
//
// The document is handled as generic JSON: members no action names are kept as they are and in
// the order read, entries of other shapes are tolerated (a preset is found only as an object
// whose `id` is text), and members an action adds are appended.
//
// Every write of the document goes through `write_blender_addon_presets` under
// `blender_addon_presets_lock()`, held across the reading, the change and the write: the
// desktop settings synchronisation replaces the document through the same writer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/blender_addon_presets_file.hpp"
#include "platform/guarded.hpp"

namespace vantorel::dcc {

using PresetDocument = nlohmann::ordered_json;

// The document's file, its limits, its lock and its one writer are in
// base/blender_addon_presets_file.hpp, shared with the desktop settings synchronisation; these
// names keep the callers here as they were.
using base::blender_addon_presets_lock;
using base::blender_addon_presets_max_bytes;
using base::blender_addon_presets_path;
using base::BlenderAddonPresetsLockHeld;
using base::max_blender_addon_presets;
using base::unix_seconds_at;
using base::write_blender_addon_presets;


inline constexpr std::size_t max_addons_per_preset = 400;
inline constexpr std::size_t max_removed_preset_records = 200;

inline constexpr std::string_view presets_too_large_message = "插件预设内容过大";

// <workspace folder>/profiles/blender-addon-install-requests.json
std::filesystem::path blender_addon_install_requests_path(const std::filesystem::path& workspace_folder);
// The Blender workspace folder of the library root in the settings: <root>/vantorel/blender.
std::filesystem::path blender_presets_workspace_folder();

// The value's text trimmed of Unicode white space and cut to its first `limit` characters (not
// bytes); "" for a missing value or one that is not text.
std::string capped_trimmed_text(std::string_view text, std::size_t limit);
template <class Json>
std::string capped_trimmed_text(const Json* value, std::size_t limit) {
    if (value == nullptr || !value->is_string()) return {};
    return capped_trimmed_text(std::string_view(value->template get_ref<const std::string&>()), limit);
}

// {version 2, updatedAt 0, revision 0, defaultPresetId "", presets [], removedPresets []}.
PresetDocument default_blender_addon_presets();

// The document of the workspace folder as read: the default document for a missing, unreadable,
// non-UTF-8, oversized, non-JSON or non-object file; `presets` and `removedPresets` made arrays
// and `version` set to 2, nothing else added.
PresetDocument load_blender_addon_presets(const std::filesystem::path& workspace_folder);

// The position of the first preset that is an object whose `id` is text equal to `id`.
std::optional<std::size_t> find_preset_index(const PresetDocument& presets, std::string_view id);

// The clock of the actions: "now" and the time that goes into a new preset id.
using PresetClock = std::function<std::chrono::system_clock::time_point()>;
PresetClock system_preset_clock();


// "p_" + the first 16 lower-case hex digits of the SHA-256 of seconds (u64 LE), process id
// (u32 LE) and nanoseconds (u128 LE).
std::string addon_preset_id(std::uint64_t unix_seconds, std::uint32_t process_id, unsigned __int128 unix_nanoseconds);

// Applies one action (create, rename, delete, setDefault, addAddons, removeAddon) to the
// document in memory; the message when it fails, the document untouched then. Reads "now" once
// and, for create, the clock twice more for the id.
std::expected<void, std::string> apply_addon_preset_action(PresetDocument& document, std::string_view action,
                                                           const nlohmann::json& payload, const PresetClock& clock);

// ---------------------------------------------------------------------------------------------
// The bodies of the commands, on a workspace folder.

// Creates the folder, then reads, changes and writes the document under the lock, raising
// `revision` and setting `updatedAt`; the document as written, or the message.
std::expected<PresetDocument, std::string> mutate_blender_addon_presets(const std::filesystem::path& workspace_folder,
                                                                        std::string_view action,
                                                                        const nlohmann::json& payload,
                                                                        const PresetClock& clock);

// The document's `revision` when the file parses as an object whose `revision` is a non-negative
// integer (any size of file); none otherwise.
std::optional<std::uint64_t> blender_addon_presets_revision(const std::filesystem::path& workspace_folder);

// "<last write, ms since the epoch>:<size in bytes>"; none for a missing file or a last write
// before 1970.
std::optional<std::string> blender_addon_presets_signature(const std::filesystem::path& workspace_folder);

// Takes the install requests file: moves it to a private name first (so that a request written
// meanwhile is not deleted unread), reads and deletes that copy and answers its JSON value; none
// when there is no file or it is not JSON.
std::optional<nlohmann::ordered_json> take_blender_addon_install_requests(const std::filesystem::path& workspace_folder);

}  // namespace vantorel::dcc
