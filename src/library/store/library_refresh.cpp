/*
 * Brings the stored records of the active workspace and the shared library in line with the disk
 * and stores the outcome. run_library_refresh drives the full pass: it takes the library lock,
 * reads the context once, lets refresh_library_records build the list and hands that list to
 * persist_refreshed_records, which updates linked data, drops records of missing files and
 * replaces the stored rows. The steps work on one list in place, so their order matters: a filter
 * sees only what was added before it. refresh_linked_records is a narrower pass over a list its
 * caller owns, and it stores nothing. Failures travel as message texts in std::expected, while
 * failed folder creation is ignored.
 */
#include "library/store/library_refresh.hpp"

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/category_names.hpp"
#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/json_files.hpp"
#include "base/library_context.hpp"
#include "base/manager_settings.hpp"
#include "base/path_forms.hpp"
#include "base/path_rebasing.hpp"
#include "base/resource_kinds.hpp"
#include "library/store/asset_folders.hpp"
#include "library/store/category_folders.hpp"
#include "library/store/file_records.hpp"
#include "library/store/import_status.hpp"
#include "library/store/inspiration_migration.hpp"
#include "library/store/legacy_records.hpp"
#include "library/store/library_lock.hpp"
#include "library/store/link_status.hpp"
#include "library/store/record_store.hpp"
#include "library/store/refresh_filters.hpp"
#include "library/store/resource_delete.hpp"
#include "library/store/resource_listing.hpp"
#include "library/store/resource_rows.hpp"
#include "library/store/subcategory_sync.hpp"
#include "library/store/text_forms.hpp"
#include "platform/failure_log.hpp"
#include "platform/path_components.hpp"
#include "preview/files/preview_files.hpp"
#include "preview/files/preview_paths.hpp"
#include "preview/files/preview_timing.hpp"
#include "preview/files/render_queue_store.hpp"
#include "preview/files/render_sources.hpp"

namespace vantorel::library {

namespace fs = std::filesystem;

namespace {

// Returns an owned copy rather than a view, so the text stays valid after the record field it came
// from is cleared or replaced, as refresh_linked_record_metadata does.
std::string trimmed_whitespace(std::string_view text) { return std::string(base::trim_unicode_whitespace(text)); }

// The comparison is exact once the ends are trimmed: " link " counts as linked, while "Link",
// "managed" and an empty mode do not.
bool is_linked(const LocalResourceFile& record) { return base::trim_unicode_whitespace(record.import_mode) == "link"; }

using base::is_file;

// An existing folder is no error here. A failure is dropped because the scans that follow take a
// folder they cannot list as one without entries.
void create_folder(const fs::path& folder) {
    std::error_code ignored;
    fs::create_directories(folder, ignored);
}

// The workspace's records whose id the shared library does not hold, followed by every record
// of the shared library; each library read so that a failure is reported, never taken for an
// empty library (the list replaces both libraries' rows later).
std::expected<std::vector<LocalResourceFile>, std::string> read_both_libraries(const fs::path& workspace,
                                                                               const fs::path& shared) {
    // Both reads must succeed before anything is merged. The list later replaces the rows of both
    // libraries, so going on with half of it would delete the other half.
    auto workspace_records = load_library_records(workspace);
    if (!workspace_records) return std::unexpected(workspace_records.error());
    auto shared_records = load_library_records(shared);
    if (!shared_records) return std::unexpected(shared_records.error());
    // The ids are copied out before the shared records are moved into the result, because the
    // workspace loop needs them first.
    std::unordered_set<std::string> shared_ids;
    for (const auto& record : *shared_records) shared_ids.insert(record.resource_id);
    std::vector<LocalResourceFile> records;
    records.reserve(workspace_records->size() + shared_records->size());
    for (auto& record : *workspace_records) {
        // On a shared id the shared library wins: workspace records A and B with shared records B
        // and C give A, then the shared B, then C. Ids repeated inside one library are not merged
        // here.
        if (!shared_ids.contains(record.resource_id)) records.push_back(std::move(record));
    }
    for (auto& record : *shared_records) records.push_back(std::move(record));
    return records;
}

// Blender files that the user took out of a linked library; anything but a readable array of
// texts counts as none.
std::vector<std::string> read_unlinked_blender_sources(const base::LibraryContext& context) {
    auto stored = base::read_optional_json_file<std::vector<std::string>>(blender_unlinked_sources_path(context));
    if (!stored || !*stored) return {};
    return std::move(**stored);
}

// Collects the files that Blender asset entries stand for, then lets the filter drop the entries
// they shadow. The keys are gathered in a full pass first, since an entry may come later in the
// list than the record it shadows. Canonical keys let different spellings of one path match.
void drop_blender_shadowed_records(std::vector<LocalResourceFile>& records) {
    std::set<std::string> keys;
    for (const auto& record : records) {
        const std::string file = trimmed_whitespace(record.file_path);
        if (record.blender_asset && !file.empty()) keys.insert(base::canonical_path_key(fs::path(file)));
    }
    drop_assets_shadowed_by_blender_entries(records, keys);
}

// Moves finished render previews from the render folder beside the resources they belong to; a
// record takes the new paths only when both files are in place.
void relocate_render_previews(std::vector<LocalResourceFile>& records, bool max_workspace,
                              const fs::path& render_folder) {
    for (auto& record : records) {
        const std::string kind = base::resource_record_kind(record);
        // In a 3ds Max workspace only materials qualify; elsewhere the preview module decides by
        // kind. Linked records are left out, so no preview is written beside a source outside the
        // library's management.
        const bool eligible = max_workspace ? kind == "material" : preview::is_renderable_asset_type(kind);
        if (!eligible || is_linked(record)) continue;
        const std::string thumbnail = trimmed_whitespace(record.render_thumbnail_path);
        const std::string preview = trimmed_whitespace(record.render_preview_path);
        // Thumbnail and preview are handled as a pair; a record with only one of them keeps its
        // paths as they are.
        if (thumbnail.empty() || preview.empty()) continue;
        const auto targets = preview::sidecar_preview_paths(preview::resource_blend_or_file_path(record), "jpg");
        if (!targets) continue;
        // Both moves run before either result is tested. If the thumbnail moves and the preview
        // fails, the record keeps its old paths; on the next refresh the thumbnail's target is
        // already a file and counts as moved, so only the preview is left to do.
        const bool thumbnail_moved = move_render_preview_beside(thumbnail, targets->thumbnail, render_folder);
        const bool preview_moved = move_render_preview_beside(preview, targets->preview, render_folder);
        if (!thumbnail_moved || !preview_moved) continue;
        record.render_thumbnail_path = path_text(targets->thumbnail);
        record.render_preview_path = path_text(targets->preview);
    }
}

using FolderMove = std::optional<std::pair<fs::path, fs::path>>;

// Gives each renamable asset folder inside the library's data folder the name that follows its
// record's title. A rename whose manifest or render-queue step fails is undone before the
// message is answered; renames done before it stay.
std::expected<void, std::string> repair_asset_folder_names(std::vector<LocalResourceFile>& records,
                                                           const fs::path& root) {
    std::error_code error;
    // canonical fails when the folder does not exist. There is then nothing to rename, so the
    // answer is success and not an error.
    const fs::path library = fs::canonical(root / "vantorel", error);
    if (error) return {};
    for (auto& record : records) {
        const auto dir_text = renamable_asset_directory(record);
        if (!dir_text) continue;
        const fs::path dir(*dir_text);
        // Links are resolved before the containment test, so a folder that only appears to lie in
        // the library through a link is left alone. A folder that cannot be resolved is skipped
        // without ending the loop.
        const fs::path resolved = fs::canonical(dir, error);
        if (error || !platform::lies_inside(library, resolved)) continue;
        auto target = asset_directory_for_title(dir, record.title);
        if (!target) return std::unexpected(target.error());
        if (*target == dir) continue;
        // symlink_status looks at the name itself, so even a dangling link counts as occupying it.
        // A target whose canonical path equals that of the present folder is the same folder under
        // another spelling, and its rename goes ahead.
        if (fs::exists(fs::symlink_status(*target, error)) &&
            base::canonical_slash_path(*target) != base::canonical_slash_path(dir))
            continue;  // another folder has that name: nothing is overwritten
        fs::rename(dir, *target, error);
        if (error) return std::unexpected("修复资源目录名称失败：" + error.message());
        // Must come before the manifest is rewritten: the call below reads record.metadata_path,
        // which has to name the file in the folder's new place.
        base::rebase_resource_file_paths(record, dir, *target);
        // Reverses the disk rename and the record's paths together, so the record again names the
        // old folder. It captures by reference and is meant to run only within this pass of the
        // loop.
        auto undo_rename = [&] {
            std::error_code ignored;
            fs::rename(*target, dir, ignored);
            base::rebase_resource_file_paths(record, *target, dir);
        };
        // The manifest is rewritten before the render queue. A failure here therefore has only the
        // rename to undo, whereas a queue failure must also turn the manifest back.
        if (auto rewritten = rewrite_asset_metadata(trimmed_whitespace(record.metadata_path), record.title,
                                                    FolderMove{std::pair(dir, *target)});
            !rewritten) {
            undo_rename();
            return std::unexpected(rewritten.error());
        }
        if (auto queued = preview::rebase_render_queue_stores(root, record.resource_id, record.title,
                                                              FolderMove{std::pair(dir, *target)});
            !queued) {
            undo_rename();
            // Runs after undo_rename, when metadata_path names the old folder again; the swapped
            // pair turns the paths inside the manifest back. A failure here is only logged,
            // because the message to answer is the one from the render queue.
            platform::log_failure(rewrite_asset_metadata(trimmed_whitespace(record.metadata_path), record.title,
                                                         FolderMove{std::pair(*target, dir)}),
                                  "[library] rollback: could not restore the manifest {}", record.metadata_path);
            return std::unexpected(queued.error());
        }
    }
    return {};
}

}  // namespace

// The tests run from cheapest outcome to riskiest: already in place, already present at the
// target, source not eligible, target name occupied. Only then is the disk changed, so an early
// false leaves both files untouched.
bool move_render_preview_beside(const fs::path& source, const fs::path& target, const fs::path& render_folder) {
    // With equal paths there is nothing to move, and the render folder test below must not apply:
    // a record relocated earlier names a file beside its resource, outside that folder.
    if (source == target) return is_file(target);
    if (is_file(target)) return true;
    if (!platform::lies_inside(render_folder, source) || !is_file(source)) return false;
    if (!target.has_parent_path()) return false;
    std::error_code error;
    if (fs::exists(fs::symlink_status(target, error))) return false;  // a folder or a link: left alone
    fs::create_directories(target.parent_path(), error);
    if (error) return false;
    // A rename cannot cross file systems, so a failure falls through to a copy. copy_options::none
    // makes an existing target an error instead of overwriting it.
    fs::rename(source, target, error);
    if (!error) return true;
    fs::copy_file(source, target, fs::copy_options::none, error);
    if (error) {
        std::error_code ignored;
        fs::remove(target, ignored);  // a partial copy must not count as moved next time
        return false;
    }
    std::error_code ignored;
    // A source that cannot be removed does not spoil the result: the target is complete, and a
    // later call stops at the test for an existing target.
    fs::remove(source, ignored);
    return true;
}

void refresh_linked_record_metadata(LocalResourceFile& record) {
    if (!is_linked(record)) return;
    const fs::path path(trimmed_whitespace(record.file_path));
    struct stat info {};
    // stat follows links, so the data is that of the real source. When it fails the record keeps
    // its last known size, times and preview paths.
    if (::stat(path.c_str(), &info) != 0) return;
    const std::string category = trimmed_whitespace(record.category);
    // For a folder st_size describes only the directory itself, so the content is measured
    // instead; materials are measured that way even when the path is a single file. Any other file
    // uses st_size directly, so a linked 2,000,000-byte texture gets 2000000.
    record.file_size = S_ISDIR(info.st_mode) || category == base::category_material
                           ? resource_disk_size(path, category)
                           : static_cast<std::uint64_t>(info.st_size);
    record.downloaded_at = file_modified_or_now(path);
    record.created_at = file_created_unix_seconds(path);

    struct stat own {};
    // lstat does not follow links, unlike the stat above. A link to an image thus gets fresh size
    // and times, but its preview paths stay as they are, as do those of folders and Blender
    // assets.
    if (record.blender_asset || ::lstat(path.c_str(), &own) != 0 || !S_ISREG(own.st_mode)) return;
    preview::PreviewPathPair generated;
    const std::string extension = base::lowercase_extension(path);
    // The first match decides which cache layout applies, and a file of no listed type returns
    // with its preview paths unchanged.
    if (preview::is_video_file(path)) generated = preview::video_preview_paths(path);
    else if (extension == "hdr" || extension == "exr") generated = preview::hdr_preview_paths(path);
    else if (base::is_image_file_extension(path)) generated = preview::texture_preview_cache_paths(path);
    else return;
    // The two fields are judged separately, so one may be cleared while the other stays. An empty
    // field needs no clearing; a filled one survives only if it equals the path derived just now.
    const std::string thumbnail = trimmed_whitespace(record.thumbnail_path);
    if (!thumbnail.empty() && fs::path(thumbnail) != generated.thumbnail) record.thumbnail_path.clear();
    const std::string preview = trimmed_whitespace(record.preview_path);
    if (!preview.empty() && fs::path(preview) != generated.preview) record.preview_path.clear();
}

std::expected<std::vector<LocalResourceFile>, std::string> refresh_library_records(LibraryLockHeld held,
                                                                                  const base::LibraryContext& context) {
    // Must precede the reading below: the migration changes what the libraries hold, and a list
    // read earlier would write the old state back when it is stored.
    if (auto migrated = migrate_inspiration_to_shared(held); !migrated) return std::unexpected(migrated.error());

    const fs::path& root = context.root;
    const bool max_workspace = context.workspace == base::workspace_max;
    const fs::path& workspace = context.workspace_dir;
    auto read = read_both_libraries(workspace, context.shared_dir);
    if (!read) return std::unexpected(read.error());
    std::vector<LocalResourceFile> records = std::move(*read);

    const fs::path resources = workspace / "resources";
    create_folder(resources);
    // The folder is passed both as root and as start, so categories are taken from the first level
    // below "resources"; files lying directly in it get the default category.
    scan_resource_folder_into(records, resources, resources, base::category_resource);
    const fs::path library = workspace / "Library";
    create_folder(library);
    if (max_workspace) {
        prune_max_library_records(records, library);
        const fs::path plugins = workspace / "plugins";
        create_folder(plugins);
        scan_resource_folder_into(records, plugins, plugins, base::category_plugin);
    }
    for (const auto& folder : category_library_dirs(workspace, base::category_geometry_nodes)) {
        // Created here because the manifest scan comes before scan_category_folder_into, which
        // would otherwise create the folder. The material loop needs no such line, and the model
        // loop has one for the same reason.
        create_folder(folder);
        scan_geometry_node_manifests(records, folder, folder);
        scan_category_folder_into(records, folder, "geometry_node");
    }
    for (const auto& folder : category_library_dirs(workspace, base::category_material)) {
        // Comes before the two scans of the folder, so it can act only on records that were in the
        // list already and not on those the scans are about to add.
        drop_manifest_material_records(records, folder, "material");
        scan_category_folder_into(records, folder, "material");
        scan_loose_material_files(records, folder, folder);
    }
    for (const auto& [category, kind] :
         {std::pair(base::category_texture, "texture"), std::pair(base::category_hdr, "hdr")}) {
        for (const auto& folder : category_library_dirs(workspace, category)) {
            // Asset folders with a manifest are taken first, then the image files of the same
            // folder. std::nullopt passes no chosen subcategory, and the empty text no origin.
            scan_category_folder_into(records, folder, kind);
            library::scan_folder_into_records(records, folder, kind, std::nullopt, "managed", "");
        }
    }
    for (const auto& folder : category_library_dirs(workspace, base::category_model)) {
        create_folder(folder);
        scan_model_archives(records, folder, folder);
        scan_category_folder_into(records, folder, "model");
    }
    // Linked folders are rescanned before the two filters below, because a rescan can bring back
    // entries that those filters have to take out again.
    rescan_linked_folders(records);
    drop_blender_shadowed_records(records);
    drop_unlinked_blender_sources(records, read_unlinked_blender_sources(context));
    // Previews go beside their resources before folders are renamed, so a sidecar placed inside an
    // asset folder moves along with it.
    relocate_render_previews(records, max_workspace, workspace / "temp" / "render-previews");
    if (auto repaired = repair_asset_folder_names(records, root); !repaired) return std::unexpected(repaired.error());
    sync_subcategory_folders(records, workspace);
    // Sorting follows the steps that append to the list, since scans add new records in directory
    // order, which is not defined.
    sort_records_by_category_and_title(records);
    return records;
}

std::vector<LocalResourceFile> refresh_linked_records(std::vector<LocalResourceFile>& records) {
    std::vector<LocalResourceFile> removed;
    // Records without files go first, so they are neither copied into the linked list nor used as
    // a starting point for the rescan.
    remove_records_with_missing_files(records, removed);
    std::vector<LocalResourceFile> linked;
    for (const auto& record : records) {
        // Copies instead of moving, because the originals must keep their ids and positions for
        // the merge below. The rescan then works on the linked records alone.
        if (is_linked(record)) linked.push_back(record);
    }
    rescan_linked_folders(linked);
    for (auto& record : linked) {
        refresh_linked_record_metadata(record);
        refresh_link_status(record);
    }
    // By id; a later record with an id already indexed replaces the earlier one.
    std::unordered_map<std::string, std::size_t> index;
    // With ids A, B, A at positions 0, 1, 2 the index holds A at 2 and B at 1.
    for (std::size_t i = 0; i < linked.size(); ++i) index[linked[i].resource_id] = i;
    for (auto& record : records) {
        const auto found = index.find(record.resource_id);
        if (found == index.end()) continue;
        // The entry is erased once its record has been moved out. A second record with the same id
        // then finds nothing and stays as it was, instead of receiving an emptied one.
        record = std::move(linked[found->second]);
        index.erase(found);
    }
    // New files found by the rescan, in the order they were found.
    for (std::size_t i = 0; i < linked.size(); ++i) {
        const auto found = index.find(linked[i].resource_id);
        // What remains in the index has no counterpart in the list. Continuing the example, if the
        // list held only A, position 2 has replaced it, positions 0 and 2 are skipped, and B at
        // position 1 is appended.
        if (found == index.end() || found->second != i) continue;
        records.push_back(std::move(linked[i]));
        index.erase(found);
    }
    // The second pass covers records that the rescan added or changed; `removed` is handed over
    // again so the answer includes them.
    remove_records_with_missing_files(records, removed);
    return removed;
}

std::expected<std::vector<LocalResourceFile>, std::string> persist_refreshed_records(
    const base::LibraryContext& context, std::vector<LocalResourceFile> records) {
    // The metadata call returns at once for records that are not linked. Link status is brought up
    // to date before missing files are dropped, so a kept record is stored with its present
    // status.
    for (auto& record : records) {
        refresh_linked_record_metadata(record);
        refresh_link_status(record);
    }
    std::vector<LocalResourceFile> removed;
    remove_records_with_missing_files(records, removed);
    sort_records_by_category_and_title(records);
    // Storing comes before remembering: if it fails, the list of unlinked Blender files has not
    // been touched for records that are still stored.
    if (auto stored = replace_resource_records_by_library(context, records); !stored) return std::unexpected(stored.error());
    if (!removed.empty()) {
        if (auto remembered = remember_unlinked_blender_sources(context, removed, records); !remembered)
            return std::unexpected(remembered.error());
    }
    return records;
}

std::expected<LocalResourceSnapshot, std::string> run_library_refresh() {
    const auto started = std::chrono::steady_clock::now();
    // `held` has to stay alive until the function returns, since it keeps the lock over scanning,
    // storing and building the answer. *held is passed on as evidence that the lock is taken.
    auto held = library::local_resource_cache_lock_error(library::resource_library_lock().lock());
    if (!held) return std::unexpected(held.error());
    // One context serves both halves of the work, so a settings change in between cannot make
    // records scanned in one workspace replace the rows of another.
    const base::LibraryContext context = base::current_library_context();
    auto records = refresh_library_records(*held, context);
    if (!records) return std::unexpected(records.error());
    auto kept = persist_refreshed_records(context, std::move(*records));
    if (!kept) return std::unexpected(kept.error());
    preview::record_preview_timing("local-resource-refresh", started, kept->size(), kept->size());
    return new_resource_listing();
}

}  // namespace vantorel::library
