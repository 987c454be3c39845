/*
 * Marks and lists favourite plug-ins, and removes a legacy plug-in from the disk, the installed
 * list and the library. A legacy plug-in's library id is built from its plug-in id and version id,
 * so marking and removing must normalise both in the same way to reach the same row. Texts from
 * the caller are trimmed and held to a length before use, and refusals come back as messages.
 * Updates of an existing row's favourite flag run under the library lock.
 */
#include "extensions/plugins/plugin_favorites.hpp"

#include <algorithm>

#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "dcc/blender_user_folders.hpp"
#include "extensions/addon_discovery.hpp"
#include "extensions/records/installed_plugin_records.hpp"
#include "library/root/library_layout.hpp"
#include "library/store/library_lock.hpp"
#include "library/store/record_store.hpp"
#include "library/store/resource_records.hpp"
#include "library/store/resource_rows.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::extensions {

namespace {

// set_legacy_plugin_favorite compares this with the error of read_resource_record to tell a
// missing record from an unreadable one. The two texts must stay identical, or a first marking
// would answer an error instead of creating the record.
constexpr std::string_view missing_resource_message = "资源不存在或已被移动";

// The text trimmed and cut to its first `limit` characters.
std::string trimmed_cut(std::string_view text, std::size_t limit) {
    return platform::first_unicode_chars(platform::trim_unicode(text), limit);
}

// Counts characters rather than bytes, so "插件" counts as 2 although it takes 6 bytes in UTF-8.
// Where decoding gives length 0, one byte is skipped and counted, so the loop still advances.
std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); ++count) {
        char32_t cp = 0;
        const auto length = platform::decode_utf8_at(text, pos, cp);
        pos += length == 0 ? 1 : length;
    }
    return count;
}

// The trimmed plug-in id, or the refusal of an empty or too long one.
std::expected<std::string, std::string> checked_plugin_id(std::string_view plugin_id) {
    const auto trimmed = platform::trim_unicode(plugin_id);
    // The length is measured after trimming: 160 characters pass and 161 are refused. The id is
    // not cut, because a shortened one would no longer equal the plugin_id of its installed
    // record.
    if (trimmed.empty() || char_count(trimmed) > max_plugin_id_chars) return std::unexpected("插件标识无效。");
    return std::string(trimmed);
}

// The trimmed version id cut to its limit; none when absent or empty.
std::optional<std::string> checked_version_id(const std::optional<std::string>& version_id) {
    if (!version_id) return std::nullopt;
    auto cut = trimmed_cut(*version_id, max_version_id_chars);
    // A version id made only of spaces thus counts as absent and leads to the same legacy id as no
    // version.
    if (cut.empty()) return std::nullopt;
    return cut;
}

// The view points into the caller's string, which must outlive it.
std::optional<std::string_view> as_view(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

bool is_blender_workspace() { return base::active_workspace() == "blender"; }

// The library that holds the id: the active workspace's when its database has the record, else
// the shared library.
std::filesystem::path library_holding(std::string_view resource_id) {
    const auto workspace = base::active_workspace_dir();
    if (library::read_resource_record(workspace, resource_id)) return workspace;
    return base::shared_library_dir();
}

// Only builds the record; saving is left to the caller. installed may be null, and then the paths
// and the Blender version keep their defaults.
LocalResourceFile legacy_favorite_record(const LegacyPluginFavorite& request, std::string_view legacy_id,
                                         std::string_view plugin_id, const InstalledPlugin* installed) {
    const std::uint64_t now = base::unix_time_seconds();
    LocalResourceFile record;
    record.resource_id = std::string(legacy_id);
    record.slug = trimmed_cut(request.slug, max_favorite_title_chars);
    record.title = trimmed_cut(request.title, max_favorite_title_chars);
    // The plug-in id was checked to be non-empty, so the new record has a title even when the
    // request brings none.
    if (record.title.empty()) record.title = std::string(plugin_id);
    record.category = "插件";
    // The request's category is kept as the subcategory, because the category itself is fixed for
    // plug-ins.
    record.subcategory = trimmed_cut(request.category, max_favorite_label_chars);
    record.file_type = trimmed_cut(request.file_type, max_favorite_label_chars);
    if (record.file_type.empty()) record.file_type = "插件";
    record.file_size = 0;
    record.downloaded_at = now;
    record.created_at = now;
    record.asset_type = "plugin";
    if (installed != nullptr) {
        record.file_path = installed->install_directory;
        record.asset_directory = installed->install_directory;
        record.blender_version = installed->blender_version;
    }
    record.favorite = request.favorite;
    record.import_mode = "managed";
    record.import_status = "ready";
    record.dcc_compatible = false;
    return record;
}

}  // namespace

std::expected<LocalResourceFile, std::string> set_plugin_resource_favorite(std::string_view resource_id,
                                                                           bool favorite) {
    const std::string id(platform::trim_unicode(resource_id));
    if (id.empty()) return std::unexpected("请选择一个插件资源");
    // Held in a local until the function returns, so that choosing the library and writing the
    // flag happen under one lock.
    auto lock = library::local_resource_cache_lock_error(library::resource_library_lock().lock());
    if (!lock) return std::unexpected(lock.error());
    return library::set_plugin_record_favorite(library_holding(id), id, favorite);
}

std::vector<LocalResourceFile> list_favorite_plugins() {
    std::vector<LocalResourceFile> favorites;
    for (auto& record : library::list_active_resource_records())
        if (record.favorite && library::is_plugin_record(record)) favorites.push_back(std::move(record));
    // The id breaks ties, so records with equal titles come out in the same order however the rows
    // were read.
    std::ranges::stable_sort(favorites, [](const LocalResourceFile& a, const LocalResourceFile& b) {
        if (a.title != b.title) return a.title < b.title;
        return a.resource_id < b.resource_id;
    });
    return favorites;
}

// Validates the request before reading any list or database, then creates the row or updates the
// existing one. A request with favorite false also creates a row when there is none.
std::expected<LocalResourceFile, std::string> set_legacy_plugin_favorite(const LegacyPluginFavorite& request) {
    if (!is_blender_workspace()) return std::unexpected("当前 DCC 的插件收藏正在适配中。");
    auto plugin_id = checked_plugin_id(request.plugin_id);
    if (!plugin_id) return std::unexpected(plugin_id.error());
    const auto version_id = checked_version_id(request.version_id);
    const std::string legacy_id = extensions::legacy_plugin_id(*plugin_id, as_view(version_id));
    const std::string title = trimmed_cut(request.title, max_favorite_title_chars);

    (void)library::ensure_library_layout_cached(base::manager_root_directory());  // the list is read either way
    const auto installed = extensions::load_installed_plugins();
    // A missing version is compared as an empty text, so it matches only installed records whose
    // version_id is empty.
    const std::string wanted_version = version_id.value_or("");
    const auto match = std::ranges::find_if(installed, [&](const InstalledPlugin& plugin) {
        return plugin.plugin_id == *plugin_id && plugin.version_id == wanted_version;
    });

    const auto workspace = base::active_workspace_dir();
    auto existing = library::read_resource_record(workspace, legacy_id);
    if (!existing) {
        // Any other failure is answered, so an unreadable row is never written over.
        if (existing.error() != missing_resource_message) return std::unexpected(existing.error());
        // No matching installed record is needed: the row is then created without paths.
        auto record = legacy_favorite_record(request, legacy_id, *plugin_id,
                                             match == installed.end() ? nullptr : &*match);
        if (auto saved = library::save_resource_records_by_library({record}); !saved) return std::unexpected(saved.error());
        return record;
    }
    auto lock = library::local_resource_cache_lock_error(library::resource_library_lock().lock());
    if (!lock) return std::unexpected(lock.error());
    // The library is looked up again under the lock, so the choice rests on the state at the time
    // of the write. The title goes along to fill a row that has none.
    return library::save_plugin_favorite_record(library_holding(legacy_id), legacy_id, request.favorite, title);
}

// Works from the files to the installed list to the library rows. An error from the first two
// steps returns before the rows are deleted, and a match without a folder to delete is no error.
std::expected<void, std::string> remove_legacy_plugin_package_and_record(std::string_view plugin_id,
                                                                         const std::optional<std::string>& version_id) {
    if (!is_blender_workspace()) return std::unexpected("当前 DCC 的插件移除正在适配中。");
    auto id = checked_plugin_id(plugin_id);
    if (!id) return std::unexpected(id.error());
    const auto version = checked_version_id(version_id);
    const std::string wanted_version = version.value_or("");
    const auto matches = [&](const InstalledPlugin& plugin) {
        return plugin.plugin_id == *id && plugin.version_id == wanted_version;
    };

    (void)library::ensure_library_layout_cached(base::manager_root_directory());  // the list is read either way
    const auto config_root = dcc::blender_user_config_dir();
    auto saved = extensions::update_installed_plugins(
        [&](std::vector<InstalledPlugin>& plugins) -> std::expected<void, std::string> {
            // Folders are handled in a pass of their own, because erasing records inside this loop
            // would invalidate its iterators. A failed removal leaves the callback before the
            // records are erased.
            for (const auto& plugin : plugins) {
                if (!matches(plugin)) continue;
                const std::filesystem::path folder(std::string(platform::trim_unicode(plugin.install_directory)));
                // Only a user add-on of Blender is deleted; a record naming anything else is only
                // dropped, so a damaged or altered list can never remove other files.
                if (folder.empty() || !extensions::lies_in_blender_addon_location(config_root, folder)) continue;
                if (auto removed = extensions::remove_plugin_path(folder); !removed) return removed;
            }
            // Drops all matching records, including those whose folder was passed over above.
            std::erase_if(plugins, matches);
            return {};
        });
    if (!saved) return saved;
    // Built from the same checked id and version as in set_legacy_plugin_favorite, so it names the
    // row created there.
    return library::delete_resource_rows(extensions::legacy_plugin_id(*id, as_view(version)));
}

}  // namespace vantorel::extensions
