// The library refresh: the records of the active workspace and the shared library brought in
// line with the files in their folders, then stored, under the library lock.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "base/library_context.hpp"
#include "library/store/library_lock.hpp"
#include "library/store/library_scans.hpp"
#include "records/library_records.hpp"

namespace vantorel::library {

// The refreshed records of both libraries, sorted by category, subcategory and title (bytes),
// or the message of the first failing step. Runs the inspiration migration, reads both libraries
// (each with `load_library_records`, whose message is the answer: a library that cannot be read
// is never taken for an empty one), rescans the resource, plug-in (3ds Max only) and category
// folders and the linked folders, drops records that no longer stand for anything, moves
// finished render previews beside their resources, renames asset folders after their titles
// and lets the category store catch up. Stores no records itself; the migration and the folder
// renames keep what they changed on disk. Works in the libraries of `context` throughout.
std::expected<std::vector<LocalResourceFile>, std::string> refresh_library_records(LibraryLockHeld held,
                                                                                  const base::LibraryContext& context);

// Brings the linked records of `records` up to date with their sources (rescanned linked
// folders, file metadata, link status) and answers the records removed because their files are
// gone. A linked record whose source cannot be read stays, marked "missing". Takes no lock; the
// caller holds the library lock.
std::vector<LocalResourceFile> refresh_linked_records(std::vector<LocalResourceFile>& records);

// Refreshes the metadata and link status of every record, drops the records whose file is gone
// (a linked record whose source cannot be read stays, marked "missing"), sorts the rest and
// replaces both libraries of `context` with them; then remembers the Blender files of the dropped
// records. The stored list, or the first message (a failure to remember comes after the store).
std::expected<std::vector<LocalResourceFile>, std::string> persist_refreshed_records(
    const base::LibraryContext& context, std::vector<LocalResourceFile> records);

// The body of `refresh_local_resource_snapshot`: waits for the library lock ("本地资源缓存正在更新"
// when it is poisoned), reads the library folders from the settings once, refreshes and stores the
// records in them, appends the "local-resource-refresh"
// timing sample (measured from before the lock) counting the kept records, and answers
// `new_resource_listing` (built before the lock is released). A failed step answers its message
// and records no sample.
std::expected<LocalResourceSnapshot, std::string> run_library_refresh();

// Moves a finished render preview from the render folder to its place beside the resource:
// true when the target is (now) a file. An existing target file counts as moved and the source
// stays; a source outside `render_folder` or that is not a file is never moved, and nothing that
// lies at the target already is replaced. Renames, else copies and removes the source.
bool move_render_preview_beside(const std::filesystem::path& source, const std::filesystem::path& target,
                                const std::filesystem::path& render_folder);

// For a linked record whose source can be read: its size, times and, for a plain image, HDR or
// video file without a Blender asset, the preview paths that no longer match the source's
// current cache paths cleared (so they are made again).
void refresh_linked_record_metadata(LocalResourceFile& record);

}  // namespace vantorel::library
