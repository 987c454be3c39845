// Favourite plug-ins and the removal of legacy plug-ins: the favourite flag of plug-in records in
// the library databases, the library record a legacy plug-in (known only from installed.json)
// receives when it is first marked, and the removal of a legacy plug-in's files and records.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/library_records.hpp"

namespace vantorel::extensions {

// The longest plug-in id accepted, and the cuts of the other texts (in characters).
inline constexpr std::size_t max_plugin_id_chars = 160;
inline constexpr std::size_t max_version_id_chars = 120;
inline constexpr std::size_t max_favorite_title_chars = 200;
inline constexpr std::size_t max_favorite_label_chars = 80;

// Sets the favourite flag of the plug-in record of the id, in the active workspace's library when
// that holds it, else in the shared library, under the library lock; answers the updated record.
std::expected<LocalResourceFile, std::string> set_plugin_resource_favorite(std::string_view resource_id,
                                                                           bool favorite);

// The favourite plug-in records of both libraries, sorted by title and then id (bytes, stable).
std::vector<LocalResourceFile> list_favorite_plugins();

// The request of `set_legacy_plugin_favorite`.
struct LegacyPluginFavorite {
    std::string plugin_id;
    std::optional<std::string> version_id;
    std::string slug;
    std::string title;
    std::string category;
    std::string file_type;
    bool favorite = false;
};

// Creates the library record of a legacy plug-in (flag as asked) when the active workspace's
// library has none, else sets its flag and fills an empty title; Blender workspace only.
std::expected<LocalResourceFile, std::string> set_legacy_plugin_favorite(const LegacyPluginFavorite& request);

// Deletes the folders of the matching installed records (only those inside Blender's user add-on
// folders; records elsewhere are only dropped), removes the records and the library rows of the
// legacy id. Blender workspace only.
std::expected<void, std::string> remove_legacy_plugin_package_and_record(std::string_view plugin_id,
                                                                         const std::optional<std::string>& version_id);

}  // namespace vantorel::extensions
