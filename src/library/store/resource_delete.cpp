/*
 * Clears away what a removed resource leaves behind: its files, its render previews, its queue
 * items and, in the Blender workspace, the trace of its .blend path. File deletion goes from the
 * simplest case to the most careful one: entries that own nothing return early, whole folders come
 * next, and only loose files need the records of all three libraries to be loaded first. Failures
 * come back as text, except for render previews, where they are printed and the work goes on. Two
 * process-wide hooks, empty until a test sets them, can stand in for the removal of a file and
 * interrupt the writing of a list.
 */
#include "library/store/resource_delete.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "base/file_operations.hpp"
#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/json_files.hpp"
#include "base/library_json_write.hpp"
#include "base/manager_settings.hpp"
#include "base/path_forms.hpp"
#include "library/store/library_database.hpp"
#include "library/store/resource_records.hpp"
#include "library/store/resource_rename.hpp"
#include "library/store/resource_rows.hpp"
#include "library/store/text_forms.hpp"
#include "platform/errno_text.hpp"
#include "platform/path_components.hpp"
#include "platform/unicode_text.hpp"
#include "preview/files/preview_caches.hpp"
#include "preview/files/preview_paths.hpp"
#include "preview/files/preview_states.hpp"
#include "preview/files/render_queue_store.hpp"
#include "records/json_codec.hpp"

namespace vantorel::library {

namespace fs = std::filesystem;

namespace {

std::function<bool(const fs::path&)>& before_rename_hook() {
    static std::function<bool(const fs::path&)> hook;
    return hook;
}

// Returned by reference, so the setter and the places that delete share one object; while it is
// empty the real removal runs.
std::function<std::expected<void, std::string>(const fs::path&)>& remove_override() {
    static std::function<std::expected<void, std::string>(const fs::path&)> remove;
    return remove;
}

// Serves owned files only: whole folders go through remove_whole, which the override does not
// reach.
std::expected<void, std::string> remove_path(const fs::path& path) {
    if (const auto& remove = remove_override()) return remove(path);
    return base::remove_path_if_exists(path);
}

// The error_code overload answers false for a missing or unreadable path instead of throwing.
bool is_dir(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

bool exists_here(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// The path resolved as far as it exists; only made lexically normal when even that fails.
fs::path resolved_or_normal(const fs::path& path) {
    std::error_code ec;
    // Resolves links in the part that exists and keeps the missing tail, so the path of a file
    // that is already gone can still be compared with the data folder.
    fs::path resolved = fs::weakly_canonical(path, ec);
    return ec ? path.lexically_normal() : resolved;
}

// The records of a library for the protected set: a library without a database gives its legacy
// list (or nothing); a database that cannot be read is an error, so nothing is deleted on a guess.
std::expected<std::vector<LocalResourceFile>, std::string> records_for_protection(const fs::path& library_dir) {
    std::error_code ec;
    if (!fs::is_regular_file(resource_database_path(library_dir), ec)) return load_library_resource_records(library_dir);
    return load_library_records(library_dir);
}

// A folder that is already gone is a success, because remove_all reports no error for a missing
// path.
std::expected<void, std::string> remove_whole(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
}

}  // namespace

void set_string_list_before_rename_for_test(std::function<bool(const fs::path&)> hook) {
    before_rename_hook() = std::move(hook);
}

// An empty function brings the real removal back, since the override is tested before each call.
void set_remove_path_for_test(std::function<std::expected<void, std::string>(const fs::path&)> remove) {
    remove_override() = std::move(remove);
}

void remove_render_preview_files(const fs::path& thumbnail, const fs::path& preview) {
    // The two files are handled separately, so a failure on the thumbnail does not keep the
    // preview from being removed.
    for (const fs::path& path : {thumbnail, preview}) {
        std::string error;
        if (const auto& remove = remove_override()) {
            if (auto removed = remove(path); !removed) error = removed.error();
        } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            error = platform::errno_text(errno);
        }
        if (!error.empty()) fmt::print(stderr, "failed to remove preview cache {}: {}\n", path.string(), error);
    }
    // Entries are keyed by the path text as given and are dropped even when the file could not be
    // removed. Without the lock they stay.
    if (auto cache = preview::preview_cache_usage_cache().lock()) {
        (*cache)->last_used.erase(thumbnail.string());
        (*cache)->last_used.erase(preview.string());
    }
}

// Nothing is rolled back: after an error on one loose file, those removed before it stay removed.
// A repeated call passes over them because they no longer exist.
std::expected<void, std::string> delete_resource_files(const base::LibraryContext& context,
                                                       const LocalResourceFile& record) {
    if (record.blender_asset) return {};
    if (trimmed(record.import_mode) == "link") {
        // Both formats are tried without checking which was rendered, because a missing file is no
        // error.
        for (const std::string_view extension : {"jpg", "png"}) {
            const auto pair = preview::render_preview_paths(record.resource_id, extension);
            remove_render_preview_files(pair.thumbnail, pair.preview);
        }
        return {};
    }
    const fs::path file = trimmed(record.file_path);
    const fs::path asset_folder = trimmed(record.asset_directory);
    const fs::path metadata = trimmed(record.metadata_path);
    // A blank file path gives an empty path, which must not be taken for a folder.
    const bool file_is_dir = !file.empty() && is_dir(file);
    const fs::path& root = context.root;
    const fs::path data_folder = resolved_or_normal(context.data_dir);
    auto in_data_folder = [&data_folder](const fs::path& path) {
        // Both sides are resolved, so a path that runs through a symbolic link is judged by where
        // it leads, not by how it is written.
        return platform::lies_inside(data_folder, resolved_or_normal(path));
    };
    // A folder outside the library's data folder (named by an older manifest) is never removed;
    // the user is told which folder stays, and the caller keeps the record that names it.
    auto remove_folder = [&in_data_folder](const fs::path& folder) -> std::expected<void, std::string> {
        if (!in_data_folder(folder)) return std::unexpected("资源文件夹不在资源库内，已保留未删除：" + folder.string());
        return remove_whole(folder);
    };
    // An asset folder counts only when its manifest lies directly in it: with metadata
    // "D/wood/meta.json" and asset folder "D/wood" the whole of "D/wood" goes, but if the record's
    // file is itself a folder such as "D/wood/pack", only that one does. The parent is compared as
    // written, without resolving, so a differently spelled folder falls through to the cases
    // below.
    if (!metadata.empty() && platform::equals_ignore_ascii_case(metadata.filename().string(), "meta.json") &&
        !asset_folder.empty() && metadata.parent_path().compare(asset_folder) == 0 &&
        (is_dir(asset_folder) || file_is_dir))
        return remove_folder(file_is_dir ? file : asset_folder);
    if (file_is_dir) return remove_folder(file);

    // Filled from all three libraries before the first loose file is deleted, so a library that
    // fails to load stops the call with every file still in place. If two records name the same
    // "wood.jpg", deleting one record leaves the picture for the other.
    std::set<std::string> protected_paths;
    for (const fs::path& library_dir : {base::workspace_dir(root, base::workspace_blender),
                                        base::workspace_dir(root, base::workspace_max), context.shared_dir}) {
        auto records = records_for_protection(library_dir);
        if (!records) return std::unexpected(records.error());
        for (auto& other : *records) {
            // Without this skip the record's own paths would enter the set and protect themselves,
            // and nothing would be deleted.
            if (other.resource_id == record.resource_id) continue;
            // Changes only the copy loaded here; nothing is written back to the library.
            sanitize_resource_preview_paths(other);
            for (const std::string* field :
                 {&other.file_path, &other.preview_path, &other.thumbnail_path, &other.render_preview_path,
                  &other.render_thumbnail_path, &other.blend_path, &other.metadata_path, &other.material_x_path})
                if (!platform::trim_unicode(*field).empty())
                    protected_paths.insert(base::canonical_slash_path(fs::path(trimmed(*field))));
        }
    }
    for (const auto& path : resource_owned_paths(record)) {
        if (protected_paths.contains(base::canonical_slash_path(path))) continue;
        // A loose file outside the data folder is passed over silently, whereas a folder outside
        // it is answered as an error.
        if (!in_data_folder(path)) continue;
        if (!exists_here(path)) continue;
        if (auto removed = remove_path(path); !removed)
            return std::unexpected("无法删除 " + path.string() + "：" + removed.error());
    }
    return {};
}

std::expected<void, std::string> remove_resource_from_render_queue(const base::LibraryContext& context,
                                                                   std::string_view resource_id) {
    return remove_render_queue_items(context, {std::string(resource_id)});
}

std::expected<void, std::string> remove_render_queue_items(const base::LibraryContext& context,
                                                           const std::set<std::string>& resource_ids) {
    if (resource_ids.empty()) return {};
    auto workspace = preview::render_queue_workspace(context.workspace);
    if (!workspace) return std::unexpected(workspace.error());
    // Held from before the load until after the save, so that another holder of this lock cannot
    // change the queue in between and have its change overwritten.
    auto lock = preview::render_queue_file_lock().lock();
    if (!lock) return std::unexpected(std::string("渲染队列正在更新，请稍后重试。"));
    auto path = preview::render_queue_path_under_root(context.root, *workspace);
    if (!path) return std::unexpected(path.error());
    auto store = preview::load_render_queue_store(*lock, *path, *workspace);
    if (!store) return std::unexpected(store.error());
    // Removes every item of a listed id; ids that have no item in the queue are ignored.
    std::erase_if(store->items, [&](const ResourceRenderQueueItem& item) { return resource_ids.contains(item.resource_id); });
    return preview::save_render_queue_store(*lock, *path, *store);
}

bool records_reference_path(const fs::path& path, const std::vector<LocalResourceFile>& records) {
    const std::string key = base::canonical_path_key(path);
    auto same = [&key](std::string_view text) {
        // Blank fields are ruled out first, so an unset path never matches.
        return !platform::trim_unicode(text).empty() && base::canonical_path_key(fs::path(trimmed(text))) == key;
    };
    for (const auto& record : records) {
        if (same(record.file_path) || same(record.blend_path)) return true;
        if (record.blender_asset)
            for (const auto& dependency : record.blender_asset->dependencies)
                if (same(dependency)) return true;
    }
    return false;
}

bool other_workspace_has_resource(const std::vector<std::string>& workspaces, const fs::path& root,
                                  const fs::path& current_library, const fs::path& path) {
    for (const auto& name : workspaces) {
        const fs::path dir = base::workspace_dir(root, name);
        std::error_code ec;
        // The current library is recognised by its path as written, so current_library must be
        // spelled the way workspace_dir builds it. Workspaces without a database are skipped.
        if (dir.compare(current_library) == 0 || !fs::is_regular_file(resource_database_path(dir), ec)) continue;
        if (records_reference_path(path, load_library_resource_records(dir))) return true;
    }
    return false;
}

fs::path blender_unlinked_sources_path(const base::LibraryContext& context) {
    return context.workspace_dir / "profiles" / "blender-unlinked-sources.json";
}

fs::path blender_unlinked_sources_path() { return blender_unlinked_sources_path(base::current_library_context()); }

std::expected<void, std::string> remember_unlinked_blender_sources(const std::vector<LocalResourceFile>& removed,
                                                                   const std::vector<LocalResourceFile>& remaining) {
    return remember_unlinked_blender_sources(base::current_library_context(), removed, remaining);
}

// `remaining` must be the records left after the removal: if it still held a removed record, that
// record would count as a reference and its file would not be remembered.
std::expected<void, std::string> remember_unlinked_blender_sources(const base::LibraryContext& context,
                                                                   const std::vector<LocalResourceFile>& removed,
                                                                   const std::vector<LocalResourceFile>& remaining) {
    if (context.workspace != base::workspace_blender) return {};
    const fs::path list_path = blender_unlinked_sources_path(context);
    auto stored = base::read_optional_json_file<std::vector<std::string>>(list_path);
    // A list that exists but cannot be read ends the call here; going on with an empty one would
    // overwrite the keys stored earlier.
    if (!stored) return std::unexpected(stored.error());
    std::vector<std::string> list = stored->value_or(std::vector<std::string>{});
    for (const auto& record : removed) {
        const fs::path file = trimmed(record.file_path);
        // The extension is compared in lower case and without its dot, so "Wood.BLEND" qualifies
        // and "wood.blend1" does not.
        if (base::lowercase_extension(file) != "blend") continue;
        const std::string key = base::canonical_path_key(file);
        if (records_reference_path(file, remaining)) continue;
        // Keeps each key once, also when two removed records name the same file.
        if (std::find(list.begin(), list.end(), key) != list.end()) continue;
        list.push_back(key);
    }
    return write_string_list_atomically(list_path, list);
}

std::expected<void, std::string> write_string_list_atomically(const fs::path& path, const std::vector<std::string>& texts) {
    return base::write_library_json_atomically(path, nlohmann::json(texts).dump(), before_rename_hook());
}

}  // namespace vantorel::library
