// The small rules of Blender add-on discovery: which entries of an add-on folder count, where a
// user add-on lives, the version texts of `bl_info` and of an extension manifest, and the record
// of an add-on found on disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "records/comfyui_records.hpp"

namespace vantorel::extensions {

// The slash form of a path holds "/extensions/user_default/" or "/scripts/addons/" (exact case).
bool is_blender_user_addon_location(std::string_view slash_path);

// After trimming: empty, starting with ".", containing ".bak-", or "__pycache__".
bool is_skipped_addon_entry_name(std::string_view name);

// The version of a `bl_info` text: after the first "version" key (quoted) whose value, past white
// space, ":" and "=", is a parenthesised list holding numbers, those numbers joined by "."; the
// empty text when none gives one.
std::string addon_version_from_bl_info(std::string_view text);

// A string value trimmed, an integer in decimal; the empty text for any other value, a missing
// key or a document that is not a table.
std::string toml_field_as_text(const toml::node& document, std::string_view key);

// The record of an add-on or extension found in a Blender version's user folders.
InstalledPlugin installed_plugin_from_found_addon(std::string_view blender_version, std::string_view name,
                                                  std::string_view id, std::string_view version,
                                                  const std::filesystem::path& location);

// The Blender version named by an install path: after the first component equal to "Blender"
// (ASCII case ignored) that is followed by a component of digits and points starting with a
// digit, `major_minor_version` of that component; none when there is no such pair.
std::optional<std::string> blender_version_from_install_path(std::string_view path_text);

// Whether a plug-in path may be deleted as a user add-on: it lies below the Blender
// configuration root (both canonicalised where they can be, the given root tried second), the
// part below the root is not empty, has no ".." and its slash form holds a user add-on location.
bool lies_in_blender_addon_location(const std::filesystem::path& config_root, const std::filesystem::path& target);

}  // namespace vantorel::extensions
