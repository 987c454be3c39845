// Matching installed plug-in records by folder and by version.
#pragma once

#include <compare>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "records/comfyui_records.hpp"

namespace vantorel::extensions {

// The canonical slash form of the plug-in's `installDirectory` differs from the path text.
bool is_other_plugin_directory(std::string_view path_text, const InstalledPlugin& plugin);

// Both the plug-in's `pluginId` and its `versionId` equal the given texts.
bool matches_plugin_version(std::string_view plugin_id, std::string_view version_id, const InstalledPlugin& plugin);

}  // namespace vantorel::extensions
