// The Blender add-on presets document of a workspace folder as a file
// (`profiles/blender-addon-presets.json`): where it lies, its limits, the lock its writers hold
// and its one writer. The presets' actions (dcc/blender_addon_presets.hpp) and the desktop
// settings synchronisation both write it through `write_blender_addon_presets` under
// `blender_addon_presets_lock()`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/guarded.hpp"

namespace vantorel::base {

// The largest document read or written, in bytes (2 MiB).
inline constexpr std::size_t blender_addon_presets_max_bytes = 2'097'152;
// The most presets a create allows, and the most a received document may hold.
inline constexpr std::size_t max_blender_addon_presets = 24;

// <workspace folder>/profiles/blender-addon-presets.json
std::filesystem::path blender_addon_presets_path(const std::filesystem::path& workspace_folder);

// Whole seconds since the Unix epoch; 0 before 1970.
std::uint64_t unix_seconds_at(std::chrono::system_clock::time_point time);

// The document the file holds, none when it does not read as one (missing included): a file of
// at most blender_addon_presets_max_bytes bytes of UTF-8 whose JSON is an object.
std::optional<nlohmann::ordered_json> read_blender_addon_presets_document(const std::filesystem::path& file);

// BlenderAddonPresetsLock: held by every reader-changer-writer of the document in this process.
// It guards only the file, which every write replaces whole, so a poisoned lock still serves:
// take it with lock_ignoring_poison().
GuardedLock& blender_addon_presets_lock();
using BlenderAddonPresetsLockHeld = Held<&blender_addon_presets_lock>;

// Replaces the document of the workspace folder with `text` (the caller checks its size and
// form): creates the `profiles` folder, writes an exclusively created temporary sibling and
// renames it over the document. An existing file that does not read as a document is first moved
// aside to `blender-addon-presets.json.corrupt-<unix ms>` in the same folder, so that no damaged
// presets file is overwritten unseen. Failures answer the system's error text.
std::expected<void, std::string> write_blender_addon_presets(
    BlenderAddonPresetsLockHeld, const std::filesystem::path& workspace_folder, std::string_view text,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace vantorel::base
