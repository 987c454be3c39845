// Moving the textures, HDR images and inspiration resources that older trees kept inside each
// workspace into the shared library (a step of the first layout creation), and the record and
// queue merges it shares with the library migration.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "records/library_records.hpp"
#include "records/render_records.hpp"

namespace vantorel::library {

// Moves the shared-library resources of the blender and then the max workspace under the root
// into root/vantorel/shared: their files (a file with the same bytes as one already moved or
// already in the shared library, in the same target folder, is deleted and its record merged
// into that one), their records (workspace and shared databases rewritten), their render-queue
// items (ids of merged records remapped, one item per resource kept), their subcategory entries
// and the rest of the workspaces' Library/贴图, Library/HDR and Library/灵感 folders. Every failure
// answers its text at once and leaves what was done so far; a repeated run finds moved records
// and files in their new places. A library database that cannot be read answers its message and
// is left as it is. Runs under the layout preparation lock; does not take the library lock.
std::expected<void, std::string> consolidate_shared_library(const std::filesystem::path& root);

// Records the unrecorded files of a library folder's 贴图 (images, kind texture) and HDR (.hdr and
// .exr, kind hdr) folders, then the image and video files of its 灵感 folder; each folder is created
// first (a creation error is ignored). Records are only appended or refreshed in place.
void adopt_shared_category_folders(std::vector<LocalResourceFile>& records, const std::filesystem::path& dir);
// Appends a record for every image or video file below the inspiration folder not yet recorded.
void adopt_inspiration_folder(std::vector<LocalResourceFile>& records, const std::filesystem::path& folder);

// Folds a duplicate of a resource into the existing record: favourite when either is, the later
// download time, the earlier set creation time, the duplicate's missing non-blank tags appended in
// order, and each preview path replaced by the duplicate's where the existing one names no file
// and the duplicate's does. Every other field (the id among them) stays.
void merge_resource_record(LocalResourceFile& existing, const LocalResourceFile& duplicate);

// Keeps the first queue item of each resource id, in order.
void drop_repeated_queue_items(std::vector<ResourceRenderQueueItem>& items);

}  // namespace vantorel::library
