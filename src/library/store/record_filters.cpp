/*
 * Answers questions about resource records for the import, the merge, the move and the rescan, and
 * builds the small job or item that follows from the answer. An empty optional means that the
 * record does not qualify, not that something failed. Nothing here writes to a library or keeps
 * state between calls: the collectors add to a set that the caller owns, and records come in as
 * arguments or through the loader passed in. Paths are compared through derived keys instead of
 * their raw text, so both sides of a comparison must use the same key form.
 */
#include "library/store/record_filters.hpp"

#include <algorithm>
#include <system_error>

#include "base/category_names.hpp"
#include "base/file_utils.hpp"
#include "base/path_forms.hpp"
#include "base/resource_kinds.hpp"
#include "library/store/category_keys.hpp"
#include "library/store/linked_resource_keys.hpp"
#include "library/store/material_files.hpp"
#include "library/store/move_undo_items.hpp"
#include "library/store/resource_records.hpp"
#include "platform/unicode_text.hpp"
#include "preview/files/preview_files.hpp"
#include "preview/files/preview_images.hpp"

namespace vantorel::library {

namespace {

// The error_code overload makes an unreadable or missing path answer false instead of throwing.
bool is_existing_folder(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

bool is_existing_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

bool is_blank(std::string_view text) { return platform::trim_unicode(text).empty(); }

// Only the surrounding white space is ignored; the comparison is case sensitive, so "Link" does
// not count as linked.
bool is_link_mode(std::string_view import_mode) { return platform::trim_unicode(import_mode) == "link"; }

std::filesystem::path trimmed_path(std::string_view text) {
    return std::filesystem::path(std::string(platform::trim_unicode(text)));
}

}  // namespace

LibraryRecordLoader default_library_record_loader() { return library::load_library_resource_records; }

std::optional<LocalResourceFile> find_stored_record_for_import(const std::vector<LocalResourceFile>& stored,
                                                               const LocalResourceFile& imported) {
    // Stays empty for a record that is no Blender asset, which leaves the id as its only way to
    // match.
    const auto imported_key =
        imported.blender_asset ? library::blender_asset_identity_key(imported) : std::optional<std::string>();
    // List order decides, not the kind of match: an identity match at position 2 wins over an id
    // match at position 5. The indexed search below has to give the same answer.
    for (const auto& record : stored) {
        if (record.resource_id == imported.resource_id) return record;
        if (imported_key && library::blender_asset_identity_key(record) == imported_key) return record;
    }
    return std::nullopt;
}

std::vector<LocalResourceFile> find_stored_records_for_import(const std::vector<LocalResourceFile>& stored,
                                                              const std::vector<std::string>& stored_keys,
                                                              const std::vector<KeyedRecord>& imported) {
    // Without a Blender asset among the imported records the identity index stays empty, which
    // spares the loop below from forming canonical paths for the stored ones.
    const bool any_asset = std::ranges::any_of(imported, [](const KeyedRecord& entry) {
        return entry.record.blender_asset.has_value();
    });
    // The keys are views into the ids of `stored`, which stays unchanged for the whole call. The
    // identity keys are built on the spot, so their map has to own them.
    std::unordered_map<std::string_view, std::size_t> first_by_id;
    std::unordered_map<std::string, std::size_t> first_by_identity;
    for (std::size_t at = 0; at < stored.size(); ++at) {
        const LocalResourceFile& record = stored[at];
        // try_emplace keeps the position already there, so a duplicate id still leads to its first
        // record, as in the search from front to back.
        first_by_id.try_emplace(record.resource_id, at);
        if (!any_asset || !record.blender_asset) continue;
        // The list of keys may be shorter than the records or hold empty entries; both cases fall
        // back to resolving the record's own path.
        const std::string key = at < stored_keys.size() && !stored_keys[at].empty()
                                    ? stored_keys[at]
                                    : base::canonical_slash_path(std::filesystem::path(record.file_path));
        if (auto identity = blender_asset_identity_key(record, key)) first_by_identity.try_emplace(std::move(*identity), at);
    }
    std::vector<LocalResourceFile> found;
    found.reserve(imported.size());
    for (const auto& entry : imported) {
        std::optional<std::size_t> at;
        if (const auto hit = first_by_id.find(entry.record.resource_id); hit != first_by_id.end()) at = hit->second;
        // The lower of the two positions wins. With the id at 5 and the identity at 2, `at` moves
        // from 5 to 2; with the id at 1 it stays at 1.
        if (const auto identity = blender_asset_identity_key(entry.record, entry.file_key)) {
            if (const auto hit = first_by_identity.find(*identity);
                hit != first_by_identity.end() && (!at || hit->second < *at))
                at = hit->second;
        }
        // An imported record without a match adds nothing, so positions in the result do not line
        // up with `imported`. Two imported records that match the same stored one yield it twice.
        if (at) found.push_back(stored[*at]);
    }
    return found;
}

std::optional<preview::LocalPreviewTask> local_preview_job_for_import(const LocalResourceFile& record) {
    const std::filesystem::path file(record.file_path);
    if (is_existing_folder(file) || !is_existing_file(file)) return std::nullopt;
    // One blank field of the two is enough to go on, so a record with only a thumbnail can still
    // get a job.
    if (!is_blank(record.thumbnail_path) && !is_blank(record.preview_path)) return std::nullopt;
    const std::string kind = base::normalize_resource_kind(record.asset_type, record.asset_type);
    // Video is recognised from the file itself, hdr from the record's normalised kind; either one
    // is enough.
    if (!preview::is_video_file(file) && kind != "hdr") return std::nullopt;
    preview::LocalPreviewTask job;
    job.resource_id = record.resource_id;
    job.file_path = record.file_path;
    job.asset_type = record.asset_type;
    job.status = "queued";
    job.beside_file = !is_link_mode(record.import_mode);
    return job;
}

std::optional<MaterialConversionJob> material_conversion_job_for_record(std::string_view active_workspace,
                                                                        const std::filesystem::path& workspace_folder,
                                                                        const LocalResourceFile& record) {
    // The text tests come before the file system is touched, so records of other categories cost
    // no disk access.
    if (platform::trim_unicode(record.category) != base::category_material) return std::nullopt;
    if (platform::trim_unicode(record.import_mode) != "managed") return std::nullopt;
    if (is_blank(record.asset_directory) || is_blank(record.file_path)) return std::nullopt;
    const auto asset_directory = trimmed_path(record.asset_directory);
    const auto file = trimmed_path(record.file_path);
    if (!is_existing_folder(asset_directory) || !is_existing_file(file)) return std::nullopt;
    // Only the material assets the import builds can be converted: other managed materials (a
    // Blender material asset inside its shared .blend folder) would fail every time.
    if (!is_dcc_material_asset_folder(asset_directory)) return std::nullopt;
    // Filled by position: the workspace folder, the asset folder and the file are all paths, so
    // swapping two of them would still compile.
    return MaterialConversionJob{record.resource_id, std::string(active_workspace), workspace_folder, asset_directory,
                                 file, record.title};
}

bool is_queued_conversion_job(std::string_view resource_id, const std::filesystem::path& workspace_folder,
                              const MaterialConversionJob& job) {
    // The id is compared first, so the two canonical paths are formed only for a job of the same
    // resource. The folder is needed as well, because the same id may be queued for another
    // workspace.
    return job.resource_id == resource_id &&
           base::canonical_slash_path(job.workspace_folder) == base::canonical_slash_path(workspace_folder);
}

void collect_paths_of_other_records(const std::vector<std::filesystem::path>& library_dirs,
                                    std::string_view resource_id, TextSet& paths, const LibraryRecordLoader& load) {
    for (const auto& folder : library_dirs) {
        // Taken by value because the sanitising below changes the record.
        for (auto record : load(folder)) {
            if (record.resource_id == resource_id) continue;
            library::sanitize_resource_preview_paths(record);
            // A path field added to the record has to be added here too, or a file that another
            // record names through it would be missing from the set.
            for (const std::string* field :
                 {&record.file_path, &record.blend_path, &record.metadata_path, &record.material_x_path,
                  &record.preview_path, &record.thumbnail_path, &record.render_preview_path,
                  &record.render_thumbnail_path}) {
                if (!is_blank(*field)) paths.insert(base::canonical_slash_path(std::filesystem::path(*field)));
            }
        }
    }
}

void collect_linked_source_keys(const std::vector<std::filesystem::path>& library_dirs, TextSet& keys,
                                const LibraryRecordLoader& load) {
    // Keys already in the set stay, so several calls can gather into one set.
    for (const auto& folder : library_dirs)
        for (const auto& record : load(folder))
            if (auto key = library::linked_source_key(record)) keys.insert(std::move(*key));
}

bool is_new_record_for_merge(const TextSet& known_ids, const TextSet& known_path_keys,
                             const std::filesystem::path& source_folder, const LocalResourceFile& record) {
    // One known key is enough to reject the record: a known id with a different file, or a known
    // file under a different id, is not new.
    return !known_ids.contains(record.resource_id) &&
           !known_path_keys.contains(base::relative_path_key(record.file_path, source_folder));
}

std::optional<LinkedFolderRescanItem> linked_folder_rescan_item(const LocalResourceFile& record) {
    const std::filesystem::path folder(record.file_path);
    if (!is_existing_folder(folder)) return std::nullopt;
    // The kind that belongs to the category is the fallback for the record's own asset type.
    std::string kind =
        base::normalize_resource_kind(record.asset_type, base::resource_kind_for_category(record.category));
    // Texture and hdr folders qualify in every import mode, while a model folder has to be linked.
    const bool qualifies = kind == "texture" || kind == "hdr" || (kind == "model" && is_link_mode(record.import_mode));
    if (!qualifies) return std::nullopt;
    const std::string_view subcategory = platform::trim_unicode(record.subcategory);
    // The trimmed subcategory serves as the name. If it is blank, the name is made from the folder
    // path.
    return LinkedFolderRescanItem{folder, std::move(kind),
                                  subcategory.empty() ? base::display_name_from_path(folder) : std::string(subcategory),
                                  record.import_mode, record.origin_path};
}

std::optional<LocalResourceMoveUndoItem> undo_item_if_record_changed(const RecordsById& stored,
                                                                     const LocalResourceFile& record) {
    const auto found = stored.find(record.resource_id);
    if (found == stored.end()) return std::nullopt;
    // The stored copy is the state before the change. The undo item has to come from it, since
    // `record` already holds the new place.
    const LocalResourceFile& before = found->second;
    if (before.section == record.section && before.subcategory == record.subcategory &&
        before.renderer == record.renderer && before.file_path == record.file_path &&
        before.asset_directory == record.asset_directory)
        return std::nullopt;
    return library::move_undo_item_for_resource(before);
}

bool is_linked_record_in_set(const TextSet& ids, const LocalResourceFile& record) {
    return ids.contains(record.resource_id) && is_link_mode(record.import_mode);
}

// The whole category part is compared, so a category that merely begins with the same text does
// not match.
bool is_material_category_key(std::string_view key) {
    return library::category_part_of_key(key) == base::category_material;
}

bool key_has_category(std::string_view category, std::string_view key) {
    return library::category_part_of_key(key) == category;
}

}  // namespace vantorel::library
