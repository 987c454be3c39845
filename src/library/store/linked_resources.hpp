// Linked resources and their adoption: a linked record's file stays where the user keeps it
// (`importMode` "link"); adopting it copies or moves its files into the library and rewrites the
// record. The steps here are used by the adoption and revert commands; the ones that change files
// take the held resource_library_lock().
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "library/store/library_lock.hpp"
#include "library/store/linked_resource_keys.hpp"
#include "preview/files/preview_paths.hpp"
#include "records/comfyui_records.hpp"
#include "records/library_records.hpp"

namespace vantorel::library {

// A plug-in installed from a local folder outside the workspace's plug-ins folder, presented as a
// linked record of the Blender workspace; none unless the plug-in has `localOnly`, a `pluginId`
// beginning "local-plugin-" and a non-blank install folder that is neither the plug-ins folder
// nor below it (compared by `link_path_key`). `filePath` and `originPath` keep the install folder
// exactly as stored; the link status is checked.
std::optional<LocalResourceFile> linked_plugin_record(const InstalledPlugin& plugin,
                                                      const std::filesystem::path& plugins_dir);

// Moves without ever replacing a name: a rename that refuses an existing target, else (another
// file system, a missing target folder, …) an exclusive copy followed by the removal of the
// source; a partial copy is removed again. The messages follow `move_path`.
std::expected<void, std::string> move_path_no_replace(const std::filesystem::path& source,
                                                      const std::filesystem::path& target);

// Copies the resource's file to `target` and its companions to the names that follow the new
// stem. Every planned target is checked first: one that exists and is not its source answers
// "目标标签中已存在同名文件：" + target and nothing is copied. Copies create their files and folders
// exclusively, so a name that appears meanwhile is never written over. The first failure answers
// its error text; copies already made stay.
std::expected<void, std::string> copy_resource_files(LibraryLockHeld held, const LocalResourceFile& record,
                                                     const std::filesystem::path& source,
                                                     const std::filesystem::path& target);

// Moves the resource's file to `target` and its companions along (entries already in place are
// skipped), after the same check as `copy_resource_files`. A move never replaces an existing
// name; between file systems it copies exclusively and then removes the source. On a failure the
// moves done are reversed, last first, and the answer is "移动资源文件失败：" + the error text.
std::expected<void, std::string> move_resource_files(LibraryLockHeld held, const LocalResourceFile& record,
                                                     const std::filesystem::path& source,
                                                     const std::filesystem::path& target);

// After the resource's file went from `old_file` to `new_file`: every non-blank path field that
// named the old file names the new one, a companion takes its followed place, and
// `assetDirectory` becomes the new file (a folder resource), its followed companion folder, or
// else the new file's folder. Works after a copy (old file still there) and after a move.
void rebase_paths_to_new_file(LocalResourceFile& record, const std::filesystem::path& old_file,
                              const std::filesystem::path& new_file);

// The undo item of an adoption by moving, taken from the record before its paths are rewritten:
// kind "cut" and the record's `originPath` as the original file.
LocalResourceMoveUndoItem adoption_undo_item(const LocalResourceFile& record);

// The HDR preview pair of an adopted file, written beside it; two empty texts when it cannot be
// made (no error is reported).
preview::PreviewPathTexts adopted_hdr_preview(const std::filesystem::path& file);

// Puts a relocated record into the list in place of its earlier entries: those with its id and,
// for a record without a Blender asset, those with its file. A Blender asset entry first takes
// over the id, favourite, title, tags, subcategory and section of the earlier entry with its id or
// its asset identity, so the user's data stays with it. The record ends the list.
void merge_relocated_record(std::vector<LocalResourceFile>& records, LocalResourceFile record);

// The same as merge_relocated_record for each record in order, with each entry's id, file and
// asset identity in hash indexes, so that many records merge in linear time instead of
// resolving the whole list again for every record. The keyed form resolves nothing: it takes
// the keys the records carry (and gives the merged list with theirs); the other resolves each
// entry's file once, each folder of the list once.
void merge_relocated_records(std::vector<KeyedRecord>& records, std::vector<KeyedRecord> relocated);
void merge_relocated_records(std::vector<LocalResourceFile>& records, std::vector<LocalResourceFile> relocated);

}  // namespace vantorel::library
