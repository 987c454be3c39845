/*
 * Compares installed plug-in records by folder or by id pair. The folder test canonicalises only
 * the record's side, so the path text must already be in canonical slash form for equal folders to
 * match.
 */
#include "extensions/plugin_matches.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/file_utils.hpp"
#include "base/path_forms.hpp"

namespace vantorel::extensions {

bool is_other_plugin_directory(std::string_view path_text, const InstalledPlugin& plugin) {
    return base::canonical_slash_path(std::filesystem::path(plugin.install_directory)) != path_text;
}

bool matches_plugin_version(std::string_view plugin_id, std::string_view version_id, const InstalledPlugin& plugin) {
    return plugin.plugin_id == plugin_id && plugin.version_id == version_id;
}

}  // namespace vantorel::extensions
