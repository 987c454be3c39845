/*
 * Lists, deletes and unlinks the records that point at sources outside the library, together with
 * the linked plugins of the Blender workspace, which are kept in a list of their own. Both
 * changing commands hold the library lock to the end and read the records whole before they touch
 * the disk. They then delete files, store the remaining records and finally tidy the remembered
 * Blender sources, the render queue and the previews. A failure on the way is answered at once,
 * and the steps already done are not undone.
 */
#include "library/store/linked_resource_commands.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>
#include <unordered_set>

#include "base/folder_layout.hpp"
#include "base/manager_settings.hpp"
#include "base/resource_kinds.hpp"
#include "extensions/records/installed_plugin_records.hpp"
#include "library/store/library_lock.hpp"
#include "library/store/linked_resource_keys.hpp"
#include "library/store/linked_resources.hpp"
#include "library/store/record_filters.hpp"
#include "library/store/record_store.hpp"
#include "library/store/resource_delete.hpp"
#include "library/store/resource_records.hpp"
#include "library/store/resource_rows.hpp"
#include "library/store/text_forms.hpp"
#include "platform/unicode_text.hpp"
#include "preview/files/preview_paths.hpp"

namespace vantorel::library {

namespace fs = std::filesystem;

namespace {

bool is_linked(const LocalResourceFile& record) { return trimmed(record.import_mode) == "link"; }

fs::path plugins_dir(const base::LibraryContext& context) { return context.workspace_dir / "plugins"; }

bool in_blender_workspace(const base::LibraryContext& context) {
    return context.workspace == base::workspace_blender;
}

// Deletes a linked source that is not a folder; a path that does not exist is no error.
std::expected<void, std::string> delete_linked_source(const fs::path& source) {
    std::error_code ec;
    // The link itself is examined, so a dangling link still counts as existing and is removed; the
    // target of a link is left alone.
    if (!fs::exists(fs::symlink_status(source, ec))) return {};
    // False without an error means that the path vanished after the check, which is as good as
    // deleted.
    if (!fs::remove(source, ec) && ec) return std::unexpected("无法删除源文件：" + ec.message());
    return {};
}

}  // namespace

std::vector<LocalResourceFile> list_linked_resource_files() {
    std::vector<LocalResourceFile> linked;
    std::unordered_set<std::string> ids;
    for (auto& record : list_active_resource_records()) {
        if (!is_linked(record)) continue;
        // The id is noted before the record is moved from.
        ids.insert(record.resource_id);
        linked.push_back(std::move(record));
    }
    const base::LibraryContext context = base::current_library_context();
    if (!in_blender_workspace(context)) return linked;
    // The insertion fails for an id that is already listed, so a plugin that shares its id with a
    // library record does not appear twice.
    for (const auto& plugin : extensions::load_installed_plugins(context.workspace_dir))
        if (auto record = linked_plugin_record(plugin, plugins_dir(context)); record && ids.insert(record->resource_id).second)
            linked.push_back(std::move(*record));
    return linked;
}

std::expected<void, std::string> delete_linked_resource_file(std::string_view resource_id) {
    auto lock = local_resource_cache_lock_error(resource_library_lock().lock());
    if (!lock) return std::unexpected(lock.error());
    const base::LibraryContext context = base::current_library_context();
    auto record = find_resource_record(resource_id);
    if (!record) return std::unexpected(record.error());
    if (!is_linked(*record)) return std::unexpected(std::string("这不是外部链接资源。"));
    const fs::path source = trimmed(record->file_path);
    std::error_code ec;
    // This check follows links, so a link that leads to a folder is refused as well. With an empty
    // path there is no source to delete and only the record goes.
    if (!source.empty() && fs::is_directory(source, ec))
        return std::unexpected(std::string("外部链接的是文件夹，请使用取消文件链接。"));

    // Both libraries are read before the source goes: storing what a failed read gave would
    // delete every other row.
    auto records = load_active_resource_records(context);
    if (!records) return std::unexpected(records.error());
    // The source goes before the record: when the deletion fails, the record is still stored and
    // the command can be tried again.
    if (!source.empty())
        if (auto deleted = delete_linked_source(source); !deleted) return std::unexpected(deleted.error());

    std::vector<LocalResourceFile>& remaining = *records;
    // Drops every record with this id, whichever of the two libraries holds it.
    std::erase_if(remaining, [&](const LocalResourceFile& other) { return other.resource_id == record->resource_id; });
    if (auto stored = replace_resource_records_by_library(context, remaining); !stored)
        return std::unexpected(stored.error());
    if (auto remembered = remember_unlinked_blender_sources(context, {*record}, remaining); !remembered)
        return std::unexpected(remembered.error());
    if (auto queue = remove_resource_from_render_queue(context, record->resource_id); !queue)
        return std::unexpected(queue.error());
    // Must follow the store: the previews still in use are worked out from the libraries, where
    // the deleted record would otherwise count as a user of its own source.
    remove_linked_preview_files(context, {*record});
    return {};
}

std::expected<LocalResourceUnlinkResult, std::string> unlink_local_resources(const std::vector<std::string>& resource_ids) {
    auto lock = local_resource_cache_lock_error(resource_library_lock().lock());
    if (!lock) return std::unexpected(lock.error());
    const base::LibraryContext context = base::current_library_context();
    // Blank ids are dropped, the others are kept untrimmed; the set removes repeated ones.
    TextSet requested;
    for (const auto& id : resource_ids)
        if (!platform::trim_unicode(id).empty()) requested.insert(id);

    // Read from the databases: the list is stored back whole below.
    auto records = load_active_resource_records(context);
    if (!records) return std::unexpected(records.error());
    std::vector<LocalResourceFile> selected;
    TextSet selected_ids;
    // Each id is selected once, so its files are deleted and its result counted once even if both
    // libraries hold it. The records are copied because the list itself is reduced later.
    for (const auto& record : *records)
        if (is_linked_record_in_set(requested, record) && selected_ids.insert(record.resource_id).second)
            selected.push_back(record);
    const bool blender = in_blender_workspace(context);
    std::vector<InstalledPlugin> plugins;
    if (blender) {
        plugins = extensions::load_installed_plugins(context.workspace_dir);
        // Linked plugins are not among the library records, so they are turned into records here
        // and then take the same path as the rest.
        for (const auto& plugin : plugins)
            if (auto record = linked_plugin_record(plugin, plugins_dir(context));
                record && requested.contains(record->resource_id) && selected_ids.insert(record->resource_id).second)
                selected.push_back(std::move(*record));
    }
    LocalResourceUnlinkResult result;
    // Without a match, nothing is written and both counts stay as they were created.
    if (selected.empty()) return result;

    std::vector<LocalResourceFile> removed;
    std::set<std::string> removed_ids;
    for (const auto& record : selected) {
        // One failure does not stop the others. If one of three selected records fails, two are
        // removed, the counts become 2 and 1, and the failed record keeps its row because its id
        // never enters `removed_ids`.
        if (auto deleted = delete_resource_files(context, record); !deleted) {
            result.errors.push_back(record.title + "：" + deleted.error());
            continue;
        }
        removed_ids.insert(record.resource_id);
        removed.push_back(record);
    }
    result.removed_count = removed_ids.size();
    result.failed_count = result.errors.size();

    std::vector<LocalResourceFile>& remaining = *records;
    std::erase_if(remaining, [&](const LocalResourceFile& record) { return removed_ids.contains(record.resource_id); });
    // The whole remaining list is stored, even when every deletion failed and nothing was dropped
    // from it.
    if (auto stored = replace_resource_records_by_library(context, remaining); !stored)
        return std::unexpected(stored.error());
    if (auto remembered = remember_unlinked_blender_sources(context, removed, remaining); !remembered)
        return std::unexpected(remembered.error());
    if (blender) {
        // A plugin is recognised by the id of the record built from it, the same way it was
        // selected. This also works on the list that is read again below, whose entries may differ
        // from the earlier ones.
        const auto removed_plugin = [&](const InstalledPlugin& plugin) {
            auto record = linked_plugin_record(plugin, plugins_dir(context));
            return record && removed_ids.contains(record->resource_id);
        };
        // The list is read again under its own lock, so that an install finished meanwhile stays.
        if (std::ranges::any_of(plugins, removed_plugin)) {
            // Skipped when no plugin was removed, so unlinking library records alone does not
            // rewrite the plugin list.
            auto saved = extensions::update_installed_plugins(
                context.workspace_dir, [&](std::vector<InstalledPlugin>& current) -> std::expected<void, std::string> {
                    std::erase_if(current, removed_plugin);
                    return {};
                });
            if (!saved) return std::unexpected(saved.error());
        }
    }
    if (auto queue = remove_render_queue_items(context, removed_ids); !queue) return std::unexpected(queue.error());
    remove_linked_preview_files(context, removed);
    return result;
}

// Call this only after the remaining records are stored. Previews named by resource id go
// unconditionally, while those named by source file go only when no other record links that
// source.
void remove_linked_preview_files(const base::LibraryContext& context, const std::vector<LocalResourceFile>& records) {
    TextSet in_use;
    // Both workspaces and the shared library are searched, not just the active workspace, since a
    // record in any of them may link the same file.
    collect_linked_source_keys({base::workspace_dir(context.root, base::workspace_blender),
                                base::workspace_dir(context.root, base::workspace_max), context.shared_dir},
                               in_use);
    for (const auto& record : records) {
        // These previews belong to one record, so both possible extensions are removed without
        // asking who else uses the source.
        for (const std::string_view extension : {"jpg", "png"}) {
            const auto pair = preview::render_preview_paths(record.resource_id, extension);
            remove_render_preview_files(pair.thumbnail, pair.preview);
        }
        const std::string kind = base::resource_record_kind(record);
        if (kind != "hdr" && kind != "texture") continue;
        const auto key = linked_source_key(record);
        // Without a key it cannot be told whether the source is shared, so the cached preview
        // stays. When two records link the same HDR file, unlinking the first finds the key in use
        // and keeps the preview; unlinking the second removes it.
        if (!key || in_use.contains(*key)) continue;
        const fs::path file = trimmed(record.file_path);
        const auto pair = kind == "hdr" ? preview::hdr_preview_paths(file) : preview::texture_preview_cache_paths(file);
        remove_render_preview_files(pair.thumbnail, pair.preview);
    }
}

}  // namespace vantorel::library
