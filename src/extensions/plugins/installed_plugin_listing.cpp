/*
 * Builds the plug-in lists from three sources: the installed records, the workspace's local
 * plug-in library and a scan of Blender's extension and add-on folders. The sources are joined by
 * the canonical slash form of the install directory, so a folder already listed from one source is
 * not added again from a later one. In the discovery, scanned entries come first and take details
 * from a matching record; records in Blender locations, library entries and the remaining records
 * follow. File system errors skip an entry or end the scan of one folder and are not reported.
 */
#include "extensions/plugins/installed_plugin_listing.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/path_forms.hpp"
#include "dcc/blender_bridge_status.hpp"
#include "dcc/blender_installations.hpp"
#include "dcc/blender_user_folders.hpp"
#include "extensions/addon_discovery.hpp"
#include "extensions/records/installed_plugin_records.hpp"
#include "library/root/library_layout.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::extensions {

namespace fs = std::filesystem;

namespace {

bool is_blender_workspace() { return base::active_workspace() == "blender"; }

// The metadata of the path can be read (links followed).
bool path_exists(std::string_view path_text) {
    std::error_code ec;
    return fs::exists(fs::path(path_text), ec) && !ec;
}

// An entry of the plug-in library that is listed: a name not starting with "." and no link.
bool is_listed_entry(const fs::directory_entry& entry) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.front() == '.') return false;
    std::error_code ec;
    // The error is tested after the call that sets it, so an entry whose link state cannot be read
    // is left out.
    return !entry.is_symlink(ec) && !ec;
}

// Returns the entries in the unspecified order of the directory iterator, so a caller that needs
// an order must sort. A folder that is missing or cannot be opened gives an empty list.
std::vector<fs::directory_entry> listed_entries(const fs::path& folder) {
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // Advancing with increment(ec) keeps the loop from throwing; a range-for would use the
    // throwing operator++.
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec))
        if (is_listed_entry(*it)) entries.push_back(*it);
    return entries;
}

// The identity used for joining. Both sides of a comparison must pass through it, because two
// install_directory texts can spell one folder differently.
std::string path_key(std::string_view path_text) { return base::canonical_slash_path(fs::path(path_text)); }

// Compares bytes, so "Zebra" comes before "apple" here, unlike in the discovery's lower-cased
// order.
void sort_by_name(std::vector<InstalledPlugin>& plugins) {
    std::ranges::stable_sort(plugins, {}, &InstalledPlugin::name);
}

// The text of a file as valid UTF-8; none when it cannot be read or is not text.
std::optional<std::string> read_text(const fs::path& path) {
    auto bytes = base::read_file_bytes(path);
    if (!bytes || !platform::is_valid_utf8(*bytes)) return std::nullopt;
    return std::move(*bytes);
}

bool is_existing_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// Looks one level deep and appends to found, so the entries of earlier installations stay.
void add_extensions(std::vector<InstalledPlugin>& found, const BlenderInstallation& installation) {
    std::error_code ec;
    fs::directory_iterator it(fs::path(installation.extensions_directory), ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        // is_directory follows links, so a linked extension folder is listed here, whereas the
        // local library leaves links out.
        if (!it->is_directory(kind) || extensions::is_skipped_addon_entry_name(it->path().filename().string()))
            continue;
        auto text = read_text(it->path() / "blender_manifest.toml");
        if (!text) continue;
        toml::table document;
        try {
            document = toml::parse(*text);
        } catch (const toml::parse_error&) {
            continue;  // a manifest that does not parse makes the folder no extension
        }
        const auto id = extensions::toml_field_as_text(document, "id");
        // The id is the one field a manifest must have here; an empty name or version does not
        // drop the entry.
        if (id.empty()) continue;
        found.push_back(extensions::installed_plugin_from_found_addon(
            installation.version, extensions::toml_field_as_text(document, "name"), id,
            extensions::toml_field_as_text(document, "version"), it->path()));
    }
}

// Accepts two forms of add-on: a folder with an __init__.py and a single .py file. The folder's
// name or the file's stem serves as both name and id, so "mesh_fix.py" becomes "mesh_fix".
void add_addons(std::vector<InstalledPlugin>& found, const BlenderInstallation& installation) {
    std::error_code ec;
    fs::directory_iterator it(dcc::blender_user_addons_dir(installation.version), ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        const std::string name = path.filename().string();
        if (extensions::is_skipped_addon_entry_name(name)) continue;
        std::error_code kind;
        if (it->is_directory(kind)) {
            const auto init = path / "__init__.py";
            if (!is_existing_file(init)) continue;
            // A folder whose __init__.py cannot be read as UTF-8 is still listed, with an empty
            // version.
            const auto text = read_text(init);
            found.push_back(extensions::installed_plugin_from_found_addon(
                installation.version, name, name, text ? extensions::addon_version_from_bl_info(*text) : "", path));
        } else if (platform::ascii_lowercase(name).ends_with(".py")) {
            const auto text = read_text(path);
            const std::string stem = path.stem().string();
            // Unlike a folder, a lone script must be readable and mention bl_info, which keeps
            // plain helper modules out of the list.
            if (!text || text->find("bl_info") == std::string::npos || stem.empty()) continue;
            found.push_back(extensions::installed_plugin_from_found_addon(
                installation.version, stem, stem, extensions::addon_version_from_bl_info(*text), path));
        }
    }
}

}  // namespace

std::vector<InstalledPlugin> list_local_plugin_library(const fs::path& workspace_dir) {
    const fs::path root = workspace_dir / "plugins";
    for (const char* category : local_plugin_categories) {
        std::error_code ignored;  // the folders are a convenience: listing goes on without them
        fs::create_directories(root / base::sanitize_file_name(category), ignored);
    }
    std::vector<InstalledPlugin> plugins;
    for (const auto& entry : listed_entries(root)) {
        std::error_code ec;
        const bool folder = entry.is_directory(ec);
        // The add-on test has to come before a folder is taken for a category; otherwise the inner
        // files of an add-on placed in the root would be examined as separate items.
        if (!folder || dcc::is_blender_addon_folder(entry.path())) {
            if (auto plugin = extensions::local_plugin_resource_for_file(entry.path(), "其他"))
                plugins.push_back(std::move(*plugin));
            continue;
        }
        const std::string category = entry.path().filename().string();
        for (const auto& item : listed_entries(entry.path()))
            if (auto plugin = extensions::local_plugin_resource_for_file(item.path(), category))
                plugins.push_back(std::move(*plugin));
    }
    sort_by_name(plugins);
    return plugins;
}

std::vector<InstalledPlugin> list_installed_plugins() {
    if (!is_blender_workspace()) return {};
    std::vector<InstalledPlugin> plugins;
    std::unordered_set<std::string> keys;
    for (auto& plugin : extensions::load_installed_plugins()) {
        if (!path_exists(plugin.install_directory)) continue;
        // The key must be taken before the move below, which leaves the plug-in's strings
        // unspecified.
        keys.insert(path_key(plugin.install_directory));
        plugins.push_back(std::move(plugin));
    }
    for (auto& plugin : list_local_plugin_library(base::active_workspace_dir()))
        if (!keys.contains(path_key(plugin.install_directory))) plugins.push_back(std::move(plugin));
    return plugins;
}

// The stages must keep their order, since the later ones skip folders that earlier ones have
// listed.
std::vector<InstalledPlugin> discover_blender_installed_plugins() {
    const auto records = extensions::load_installed_plugins();
    std::vector<InstalledPlugin> found;
    for (const auto& installation : dcc::cached_blender_installations(false)) {
        if (platform::trim_unicode(installation.executable).empty()) continue;
        add_extensions(found, installation);
        add_addons(found, installation);
    }

    // Runs parallel to records, so the later loops reach a record's key by its index without
    // canonicalising the path again.
    std::vector<std::string> record_keys;
    record_keys.reserve(records.size());
    std::unordered_map<std::string, std::size_t> by_key;
    for (std::size_t i = 0; i < records.size(); ++i) {
        record_keys.push_back(path_key(records[i].install_directory));
        by_key.emplace(record_keys.back(), i);  // the first record of a key counts
    }

    std::unordered_set<std::string> matched;
    for (auto& entry : found) {
        const auto key = path_key(entry.install_directory);
        const auto hit = by_key.find(key);
        if (hit == by_key.end()) continue;
        const auto& record = records[hit->second];
        // The record tells where the plug-in came from, while the scan tells where it is: the
        // entry keeps its own blender_version and install_directory.
        entry.source = record.source;
        entry.plugin_id = record.plugin_id;
        entry.slug = record.slug;
        entry.version_id = record.version_id;
        entry.installed_at = record.installed_at;
        // A blank text in the record does not overwrite what was scanned: a scanned name "Tool"
        // survives a record name made of spaces.
        if (auto name = platform::trim_unicode(record.name); !name.empty()) entry.name = std::string(name);
        if (auto version = platform::trim_unicode(record.version); !version.empty()) entry.version = std::string(version);
        matched.insert(key);
    }

    // Adds records lying in Blender's add-on locations that the scan did not match. Inserting the
    // key afterwards also keeps out a second record of the same folder.
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& key = record_keys[i];
        if (matched.contains(key) || !extensions::is_blender_user_addon_location(key) ||
            !path_exists(records[i].install_directory))
            continue;
        InstalledPlugin plugin = records[i];
        if (platform::trim_unicode(plugin.blender_version).empty()) {
            // The path is the fallback for a missing version. When it yields none, the record is
            // left out here, and the last loop does not take it either, because that loop skips
            // Blender locations.
            auto version = extensions::blender_version_from_install_path(plugin.install_directory);
            if (!version) continue;
            plugin.blender_version = std::move(*version);
        }
        found.push_back(std::move(plugin));
        matched.insert(key);
    }

    // Rebuilt from found because matched lacks the scanned entries that have no record, and their
    // folders must not be added again either.
    std::unordered_set<std::string> collected;
    for (const auto& entry : found) collected.insert(path_key(entry.install_directory));
    for (auto& plugin : list_local_plugin_library(base::active_workspace_dir())) {
        auto key = path_key(plugin.install_directory);
        if (collected.contains(key)) continue;
        found.push_back(std::move(plugin));
        collected.insert(std::move(key));
    }

    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& key = record_keys[i];
        if (collected.contains(key) || extensions::is_blender_user_addon_location(key) ||
            !path_exists(records[i].install_directory))
            continue;
        InstalledPlugin plugin = records[i];
        // These records lie outside Blender's add-on locations, so they are shown as local only
        // and without a version.
        plugin.blender_version.clear();
        plugin.local_only = true;
        found.push_back(std::move(plugin));
        collected.insert(key);
    }

    // Entries without a version come last, since an empty text is the smallest and the order is
    // descending. Entries equal in both version and lower-cased name keep their merge order.
    std::ranges::stable_sort(found, [](const InstalledPlugin& a, const InstalledPlugin& b) {
        if (a.blender_version != b.blender_version) return a.blender_version > b.blender_version;
        return platform::ascii_lowercase(a.name) < platform::ascii_lowercase(b.name);
    });
    return found;
}

std::vector<InstalledPlugin> list_blender_installed_plugins() {
    if (!is_blender_workspace()) return {};
    return discover_blender_installed_plugins();
}

}  // namespace vantorel::extensions
