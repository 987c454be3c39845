// Rules over library resource records that the library store, the categories and the import
// share: which imported records need a preview or a material conversion, which files other records
// still use, what a merge or a move changes, and which records a selection names. Each is pure or only reads the file system, and
// calls the library services through the functions given (the real ones by default).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "library/store/library_states.hpp"
#include "library/store/linked_resource_keys.hpp"
#include "preview/files/preview_caches.hpp"
#include "records/library_records.hpp"

namespace vantorel::library {

using TextSet = std::unordered_set<std::string>;

using RecordsById = std::unordered_map<std::string, LocalResourceFile>;

// Reads a library folder's records (`library::load_library_resource_records`).
using LibraryRecordLoader = std::function<std::vector<LocalResourceFile>(const std::filesystem::path&)>;

LibraryRecordLoader default_library_record_loader();

// A copy of the first stored record with the imported record's id or, only for an imported
// Blender asset record, with an equal Blender asset identity key (both present).
std::optional<LocalResourceFile> find_stored_record_for_import(const std::vector<LocalResourceFile>& stored,
                                                               const LocalResourceFile& imported);

// find_stored_record_for_import for each imported record, in their order, through indexes of
// the stored list: the records found (records found for none are left out). `stored_keys[i]` is
// the canonical slash form of `stored[i]`'s file when the caller resolved it, else empty (it is
// then resolved here when needed); the imported records carry theirs.
std::vector<LocalResourceFile> find_stored_records_for_import(const std::vector<LocalResourceFile>& stored,
                                                              const std::vector<std::string>& stored_keys,
                                                              const std::vector<KeyedRecord>& imported);

// The local preview worker's job for an imported record: none for a folder, a path that is not a
// regular file, or a record with both a thumbnail and a preview; otherwise a job for every video
// file and for every file of the kind hdr. The job is queued, with empty preview paths, and keeps
// its previews beside the file unless the record is linked.
std::optional<preview::LocalPreviewTask> local_preview_job_for_import(const LocalResourceFile& record);

// The material conversion job of an imported material (category 材质, managed, with an existing
// asset folder and file), with the trimmed paths, the active workspace and its folder.
std::optional<MaterialConversionJob> material_conversion_job_for_record(std::string_view active_workspace,
                                                                        const std::filesystem::path& workspace_folder,
                                                                        const LocalResourceFile& record);

// The job is for the resource and the workspace folder (canonical slash forms compared).
bool is_queued_conversion_job(std::string_view resource_id, const std::filesystem::path& workspace_folder,
                              const MaterialConversionJob& job);

// Adds to the set the canonical slash form of every non-blank file, metadata and preview path
// (after `library::sanitize_resource_preview_paths`) of every record of the libraries whose id is
// not the given one.
void collect_paths_of_other_records(const std::vector<std::filesystem::path>& library_dirs,
                                    std::string_view resource_id, TextSet& paths,
                                    const LibraryRecordLoader& load = default_library_record_loader());

// Adds every record's linked source key (when it has one) of the libraries to the set.
void collect_linked_source_keys(const std::vector<std::filesystem::path>& library_dirs, TextSet& keys,
                                const LibraryRecordLoader& load = default_library_record_loader());

// A record of the source library is new when neither its id nor the relative path key of its
// file below the source folder is known.
bool is_new_record_for_merge(const TextSet& known_ids, const TextSet& known_path_keys,
                             const std::filesystem::path& source_folder, const LocalResourceFile& record);

// The item of a folder resource whose content is read again.
struct LinkedFolderRescanItem {
    std::filesystem::path folder;
    std::string kind;
    std::string name;
    std::string import_mode;
    std::string origin_path;
    bool operator==(const LinkedFolderRescanItem&) const = default;
};

// For a record whose file is an existing folder of the kind texture or hdr, or model when linked.
std::optional<LinkedFolderRescanItem> linked_folder_rescan_item(const LocalResourceFile& record);

// The undo item of the stored record when the record's section, subcategory, renderer, file path
// or asset folder differs from it; none when the id is not stored or nothing of these changed.
std::optional<LocalResourceMoveUndoItem> undo_item_if_record_changed(const RecordsById& stored,
                                                                     const LocalResourceFile& record);

// The id is in the set and the record is linked.
bool is_linked_record_in_set(const TextSet& ids, const LocalResourceFile& record);

// Keys "<category>::<rest>" (or a bare category).
bool is_material_category_key(std::string_view key);

bool key_has_category(std::string_view category, std::string_view key);

}  // namespace vantorel::library
