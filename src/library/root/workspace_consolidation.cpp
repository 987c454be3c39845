/*
 * Gathers the texture, HDR and inspiration resources of both workspace libraries into the one
 * shared library below the root. consolidate_shared_library loads and indexes the shared records,
 * then consolidate_workspace runs once per workspace and sends each record through
 * consolidate_record, which keeps it, merges it into a shared one or moves its files over. One
 * SharedLibrary passes through all of this, so the second workspace is matched against what the
 * first brought in. Record lists, queue and tags are written before leftover files are merged and
 * the workspace folders deleted.
 */
#include "library/root/workspace_consolidation.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>

#include "base/category_names.hpp"
#include "base/copy_path.hpp"
#include "base/file_io.hpp"
#include "base/file_operations.hpp"
#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/json_files.hpp"
#include "base/manager_settings.hpp"
#include "base/path_forms.hpp"
#include "base/resource_kinds.hpp"
#include "library/root/library_layout.hpp"
#include "library/root/state_file_merge.hpp"
#include "library/store/category_folders.hpp"
#include "library/store/category_keys.hpp"
#include "library/store/category_store.hpp"
#include "library/store/image_folder_scan.hpp"
#include "library/store/legacy_records.hpp"
#include "library/store/library_scans.hpp"
#include "library/store/record_store.hpp"
#include "library/store/resource_index.hpp"
#include "library/store/resource_rename.hpp"
#include "library/store/resource_rows.hpp"
#include "library/store/text_forms.hpp"
#include "platform/unicode_text.hpp"
#include "preview/files/preview_states.hpp"

namespace vantorel::library {

namespace fs = std::filesystem;

namespace {

using Done = std::expected<void, std::string>;

// Each name serves both as a category in the tag store and as a folder name below Library, and
// target_folder_of answers only these three.
constexpr std::array<std::string_view, 3> shared_folders{base::category_texture, base::category_hdr,
                                                         base::category_inspiration};

// Uses lstat, so a symbolic link to a folder does not count as a folder; such a link is neither
// scanned nor removed as a source folder.
bool is_dir_here(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Also lstat: a link whose target is gone still occupies its name, so nothing is copied onto it.
bool exists_here(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// The folder below a library's Library folder that a shared resource belongs in.
std::string_view target_folder_of(const LocalResourceFile& record) {
    // The category decides first, with both HDR spellings leading to one folder. Only a record
    // with another category is judged by its kind, and whatever is left counts as a texture.
    const std::string category = trimmed(record.category);
    if (category == base::category_hdr || category == base::category_hdri) return base::category_hdr;
    if (category == base::category_inspiration) return base::category_inspiration;
    if (base::resource_record_kind(record) == "hdr") return base::category_hdr;
    return base::category_texture;
}

// The components of `path` below `folder` when it lies strictly inside it (whole components).
std::optional<fs::path> relative_inside(const fs::path& path, const fs::path& folder) {
    // Compares the written components without touching the disk. For folder /r/Library/A, the path
    // /r/Library/A/wood/x.png gives wood/x.png, while /r/Library/AB/x.png gives nothing because AB
    // is not A.
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *f) return std::nullopt;
    }
    fs::path rest;
    for (; p != path.end(); ++p) rest /= *p;
    // The folder itself is not inside itself.
    if (rest.empty()) return std::nullopt;
    return rest;
}

// The shared library's records with two indexes: by file path and by content key (target folder
// name, ":" and the file's SHA-256).
struct SharedLibrary {
    // Both indexes store positions in this vector, so while they are in use records may be
    // appended but not erased or reordered.
    std::vector<LocalResourceFile> records;
    ResourcePathIndex path_index;
    std::unordered_map<std::string, std::size_t> content_index;
};

// The folder is part of the key so that equal bytes filed under two different categories stay two
// resources.
std::string content_key(std::string_view folder, const std::string& sha256) {
    return std::string(folder) + ":" + sha256;
}

// Files that lay in the shared library's own folders before the run are entered under the same
// key words as the workspace files (their target folder), so a workspace copy of one of them is
// merged too. A shared record whose file lies elsewhere is no merge target: its file could be the
// very workspace file looked up.
void index_existing_shared_files(SharedLibrary& shared, const fs::path& shared_dir) {
    for (std::size_t i = 0; i < shared.records.size(); ++i) {
        const fs::path file = trimmed(shared.records[i].file_path);
        if (file.empty() || !base::is_file(file)) continue;
        if (!relative_inside(file, shared_dir / "Library" / target_folder_of(shared.records[i]))) continue;
        auto hash = base::file_sha256_hex(file);
        if (!hash) continue;  // an unreadable file is simply not a merge target
        // emplace keeps the first entry, so among shared files with equal bytes the earliest
        // record becomes the merge target.
        shared.content_index.emplace(content_key(target_folder_of(shared.records[i]), *hash), i);
    }
}

// Enters the record into the shared list: merged into the record of the same path, else appended.
// Answers the position of the shared record that holds it.
std::size_t place_record(SharedLibrary& shared, LocalResourceFile record, std::map<std::string, std::string>& id_remap) {
    // Taken before the record is moved into the list, because it is needed again for the index
    // entry.
    const std::string key = base::canonical_slash_path(record.file_path);
    if (const auto found = shared.path_index.find(key); found != shared.path_index.end()) {
        LocalResourceFile& existing = shared.records[found->second];
        merge_resource_record(existing, record);
        // Only an absorbed record gets a remap entry; an appended one keeps its id, so queue items
        // naming it stay valid.
        id_remap[record.resource_id] = existing.resource_id;
        return found->second;
    }
    shared.records.push_back(std::move(record));
    const std::size_t position = shared.records.size() - 1;
    shared.path_index.insert_or_assign(key, position);
    return position;
}

bool names_same_path(const std::string& a, const fs::path& b) {
    return base::canonical_slash_path(a) == base::canonical_slash_path(b);
}

// The workspace file X has the bytes of the shared file E: its companions that E lacks are copied
// beside E, its paths are turned to E's, its own files in the workspace source folder deleted.
Done fold_into_shared_copy(LocalResourceFile& record, const fs::path& x, const fs::path& e,
                           const fs::path& source_folder) {
    // Collected before the fields are rewritten, since the deletion at the end needs the old
    // locations.
    const auto owned = resource_owned_paths(record);
    for (const auto& path : owned) {
        if (names_same_path(path.native(), x) || !exists_here(path)) continue;
        const auto moved = follow_moved_companion_path(path, x, e);
        // A path that does not follow the main file is left alone, and a companion already beside
        // E wins over the workspace's.
        if (!moved || exists_here(*moved)) continue;
        if (auto copied = base::copy_path(path, *moved); !copied) return std::unexpected(copied.error());
    }
    // Values that neither name X nor follow it stay as they are, for example a preview kept in an
    // unrelated folder.
    for (std::string* field : {&record.file_path, &record.preview_path, &record.thumbnail_path,
                               &record.render_preview_path, &record.render_thumbnail_path, &record.blend_path,
                               &record.metadata_path}) {
        const std::string value = trimmed(*field);
        if (value.empty()) continue;
        if (names_same_path(value, x)) {
            *field = e.string();
        } else if (const auto moved = follow_moved_companion_path(value, x, e)) {
            *field = moved->string();
        }
    }
    if (const std::string folder = trimmed(record.asset_directory);
        !folder.empty() && names_same_path(folder, x.parent_path()))
        record.asset_directory = e.has_parent_path() ? e.parent_path().string() : std::string();
    // Deletion starts only after every copy has succeeded, and it spares owned files outside the
    // source folder.
    for (const auto& path : owned) {
        if (!relative_inside(path, source_folder) || !exists_here(path)) continue;
        if (auto removed = base::remove_path_if_exists(path); !removed) return removed;
    }
    return {};
}

// Sorts one workspace record into the shared list or the records that stay.
Done consolidate_record(LocalResourceFile record, const fs::path& workspace, const fs::path& shared_dir,
                        SharedLibrary& shared, std::vector<LocalResourceFile>& kept,
                        std::map<std::string, std::string>& id_remap) {
    // Records of other categories stay in the workspace and are written back to its own database
    // later.
    if (!is_shared_library_resource(record)) {
        kept.push_back(std::move(record));
        return {};
    }
    const fs::path x = trimmed(record.file_path);
    // A folder comes over with the folder merge; the final scan records what it holds.
    if (!x.empty() && is_dir_here(x)) return {};
    const std::string_view folder = target_folder_of(record);
    const fs::path source_folder = workspace / "Library" / folder;
    const auto inside = x.empty() ? std::nullopt : relative_inside(x, source_folder);
    // A file that lies elsewhere or is missing is not moved or hashed; only its record changes
    // library.
    if (!inside || !base::is_file(x)) {
        place_record(shared, std::move(record), id_remap);
        return {};
    }

    fs::path target_dir = shared_dir / "Library" / folder;
    // Keeps the subfolder: Library/A/wood/x.png in the workspace goes to Library/A/wood in the
    // shared library.
    if (inside->has_parent_path()) target_dir /= inside->parent_path();
    if (auto made = base::ensure_dir_created(target_dir); !made) return std::unexpected(made.error());
    // Hashed while the file is still at X, before a fold deletes it or a move takes it away.
    // Unlike in the indexing of shared files, a failure here ends the run, because the file could
    // not be compared.
    auto hash = base::file_sha256_hex(x);
    if (!hash) return std::unexpected(hash.error());
    const std::string key = content_key(folder, *hash);

    if (const auto found = shared.content_index.find(key); found != shared.content_index.end()) {
        LocalResourceFile& existing = shared.records[found->second];
        const fs::path e = trimmed(existing.file_path);
        // Folding has to come before merging: it turns the record's picture paths to the copies
        // beside E, and the merge may adopt those paths into the surviving record.
        if (auto folded = fold_into_shared_copy(record, x, e, source_folder); !folded) return folded;
        merge_resource_record(existing, record);
        id_remap[record.resource_id] = existing.resource_id;
        return {};
    }
    if (auto moved = move_resource_into_folder_while_preparing(record, target_dir, shared_dir); !moved) return moved;
    // Placed after the move because the path index is keyed by the record's file path.
    const std::size_t position = place_record(shared, std::move(record), id_remap);
    // Lets a later record with the same bytes, from this workspace or the next, fold into this
    // one.
    shared.content_index.emplace(key, position);
    return {};
}

// Points the workspace's queued items at the records that absorbed theirs.
Done remap_render_queue(const fs::path& workspace, const std::map<std::string, std::string>& id_remap) {
    if (id_remap.empty()) return {};
    // Held until the function returns, so the read, the change and the write of the queue file
    // form one step.
    auto lock = preview::render_queue_file_lock().lock();
    if (!lock) return std::unexpected(std::string("渲染队列正在更新，请稍后重试。"));
    const fs::path path = base::render_queue_file_path(workspace);
    auto store = read_optional_render_queue_store_file(path);
    if (!store) return std::unexpected(store.error());
    if (!*store) return {};
    bool changed = false;
    for (auto& item : (*store)->items) {
        if (const auto found = id_remap.find(item.resource_id); found != id_remap.end()) {
            // A record can be absorbed by one with the same id; that alone does not cause a
            // rewrite.
            changed = changed || item.resource_id != found->second;
            item.resource_id = found->second;
        }
    }
    if (!changed) return {};
    // Two queued resources may now share one surviving record, which would leave it queued twice.
    drop_repeated_queue_items((*store)->items);
    // Written through a temporary sibling: a torn write would lose the queue.
    return base::write_json_text_file(path, serialize_resource_render_queue_store_pretty(**store));
}

// Moves the workspace's tag lists of the shared categories into the shared store.
Done move_subcategory_entries(const fs::path& workspace, const fs::path& shared_dir) {
    LocalResourceCategoryStore own = load_category_store(workspace, false);
    LocalResourceCategoryStore shared = load_category_store(shared_dir, false);
    for (const auto category : shared_folders) {
        // The keys are collected first because erasing from the map while looping over it would
        // invalidate the iterator.
        std::vector<std::string> keys;
        for (const auto& [key, names] : own.subcategories)
            if (category_part_of_key(key) == category) keys.push_back(key);
        for (const auto& key : keys) {
            const auto names = std::move(own.subcategories[key]);
            own.subcategories.erase(key);
            // Shared names keep their order and new ones follow: shared a, b and own b, c give a,
            // b, c. A key unknown to the shared store gets a new list.
            auto& list = shared.subcategories[key];
            for (const auto& name : names)
                if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
        }
    }
    if (auto written = write_category_store(workspace, own); !written) return written;
    return write_category_store(shared_dir, shared);
}

Done consolidate_workspace(const fs::path& workspace, const fs::path& shared_dir, SharedLibrary& shared) {
    // A database that cannot be read is not replaced by what a scan would find: that would drop
    // every record it holds.
    auto records = load_library_records(workspace);
    if (!records) return std::unexpected(records.error());
    // Scans the folders before sorting, so that files on disk without a record are matched and
    // moved like the recorded ones.
    for (const auto& [category, kind] :
         {std::pair(base::category_texture, "texture"), std::pair(base::category_hdr, "hdr")}) {
        const fs::path folder = workspace / "Library" / category;
        if (!is_dir_here(folder)) continue;
        scan_category_folder_into(*records, folder, kind);
        scan_folder_into_records(*records, folder, kind, std::nullopt, "managed", "");
    }
    if (const fs::path folder = workspace / "Library" / base::category_inspiration; is_dir_here(folder))
        adopt_inspiration_folder(*records, folder);

    std::vector<LocalResourceFile> kept;
    std::map<std::string, std::string> id_remap;
    for (auto& record : *records) {
        if (auto done = consolidate_record(std::move(record), workspace, shared_dir, shared, kept, id_remap); !done)
            return done;
    }
    // The shared list is stored before the workspace list shrinks, so a failure between the two
    // leaves a moved record in both databases rather than in neither.
    if (auto replaced = replace_library_resource_records(shared_dir, shared.records); !replaced) return replaced;
    if (auto replaced = replace_library_resource_records(workspace, kept); !replaced) return replaced;
    if (auto remapped = remap_render_queue(workspace, id_remap); !remapped) return remapped;
    if (auto moved = move_subcategory_entries(workspace, shared_dir); !moved) return moved;
    for (const auto folder : shared_folders) {
        const fs::path source = workspace / "Library" / folder;
        if (!is_dir_here(source)) continue;
        // Carries over what the record pass did not move, such as whole resource folders. The
        // source is deleted only after this merge has succeeded, and a later run then finds no
        // folder here and skips it.
        if (auto merged = merge_folder_into(source, shared_dir / "Library" / folder); !merged) return merged;
        std::error_code ec;
        fs::remove_all(source, ec);
        if (ec) return std::unexpected(base::error_text(ec));
    }
    return {};
}

}  // namespace

void adopt_inspiration_folder(std::vector<LocalResourceFile>& records, const fs::path& folder) {
    // Built anew on each call, since scans that ran before may have added records the caller's
    // index would not know.
    auto index = index_resources_by_path(records);
    scan_inspiration_folder_into_records(records, index, folder, folder);
}

void adopt_shared_category_folders(std::vector<LocalResourceFile>& records, const fs::path& dir) {
    for (const auto& [category, kind] :
         {std::pair(base::category_texture, "texture"), std::pair(base::category_hdr, "hdr")}) {
        // A category without a library folder is skipped.
        const auto folder = category_library_dir(dir, category);
        if (!folder) continue;
        // A folder that cannot be made leaves nothing to scan.
        (void)base::ensure_dir_created(*folder);
        scan_category_folder_into(records, *folder, kind);
        scan_folder_into_records(records, *folder, kind, std::nullopt, "managed", "");
    }
    if (const auto folder = category_library_dir(dir, base::category_inspiration)) {
        (void)base::ensure_dir_created(*folder);  // as above
        adopt_inspiration_folder(records, *folder);
    }
}

// The existing record keeps its id, category and file path, which is what lets the path index and
// the queue remap go on pointing at it.
void merge_resource_record(LocalResourceFile& existing, const LocalResourceFile& duplicate) {
    existing.favorite = existing.favorite || duplicate.favorite;
    existing.downloaded_at = std::max(existing.downloaded_at, duplicate.downloaded_at);
    // Zero means no creation time is known, so it never wins: 0 and 500 give 500, 300 and 500 give
    // 300.
    if (duplicate.created_at != 0 && (existing.created_at == 0 || duplicate.created_at < existing.created_at))
        existing.created_at = duplicate.created_at;
    for (const auto& tag : duplicate.tags) {
        // Trimming serves only the blank test; tags are compared and stored as written, so "wood"
        // and " wood" both stay.
        if (platform::trim_unicode(tag).empty()) continue;
        if (std::find(existing.tags.begin(), existing.tags.end(), tag) == existing.tags.end())
            existing.tags.push_back(tag);
    }
    const auto names_file = [](const std::string& value) {
        const std::string path = trimmed(value);
        return !path.empty() && base::is_file(path);
    };
    for (auto field : {&LocalResourceFile::preview_path, &LocalResourceFile::thumbnail_path,
                       &LocalResourceFile::render_preview_path, &LocalResourceFile::render_thumbnail_path}) {
        // A picture is taken over only when the existing one names no file and the duplicate's
        // does, so a working picture is not replaced.
        if (!names_file(existing.*field) && names_file(duplicate.*field)) existing.*field = duplicate.*field;
    }
}

void drop_repeated_queue_items(std::vector<ResourceRenderQueueItem>& items) {
    std::set<std::string> seen;
    // insert reports false for an id already seen, so the first item of each resource stays: a, b,
    // a becomes a, b.
    std::erase_if(items, [&seen](const ResourceRenderQueueItem& item) { return !seen.insert(item.resource_id).second; });
}

std::expected<void, std::string> consolidate_shared_library(const fs::path& root) {
    const fs::path shared_dir = base::shared_library_dir_under(root);
    if (auto made = ensure_shared_folders(shared_dir); !made) return made;
    auto records = load_library_records(shared_dir);
    if (!records) return std::unexpected(records.error());
    SharedLibrary shared{std::move(*records), {}, {}};
    adopt_shared_category_folders(shared.records, shared_dir);
    // The path index is built only after the adoption scan, so that it covers the records the scan
    // added.
    shared.path_index = index_resources_by_path(shared.records);
    index_existing_shared_files(shared, shared_dir);

    // The order matters for duplicates: when both workspaces hold the same new file, the blender
    // record enters the shared list and the max record is merged into it.
    for (const auto workspace : {base::workspace_blender, base::workspace_max}) {
        if (auto done = consolidate_workspace(base::workspace_dir(root, workspace), shared_dir, shared); !done)
            return done;
    }
    // Scans once more because the folder merges brought in files that have no shared record yet;
    // the list is then stored again to include them.
    adopt_shared_category_folders(shared.records, shared_dir);
    return replace_library_resource_records(shared_dir, shared.records);
}

}  // namespace vantorel::library
