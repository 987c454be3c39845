// Giving a resource a new name and moving a resource into another folder, keeping its files on
// disk, its record, its asset manifest and the render queues in step. The functions that change
// the library take the held resource_library_lock() as proof that the caller holds it; nothing
// here takes a lock of its own besides the render queue's.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/library_context.hpp"
#include "library/store/change_journal.hpp"
#include "library/store/library_lock.hpp"
#include "library/store/resource_names.hpp"
#include "records/library_records.hpp"

namespace vantorel::library {

using PathRename = std::pair<std::filesystem::path, std::filesystem::path>;
using FolderMove = std::optional<PathRename>;

// The file's folder joined with the name, keeping the file's extension: a.jpg + Oak → Oak.jpg,
// + Oak.jpg → Oak.jpg, + Oak.JPG → Oak.JPG.jpg. "资源文件路径无效" without a folder. The name is
// one checked component, so the result always lies in the file's folder.
std::expected<std::filesystem::path, std::string> file_path_for_new_name(const std::filesystem::path& file,
                                                                         const ResourceName& name);

// Where a companion of the old file goes when the file becomes the new file: the new file for
// the file itself; a folder named like the old stem (ASCII case ignored) becomes the new stem; a
// name "<old stem>.<rest>" in the same folder becomes "<new stem>.<rest>"; otherwise none.
std::optional<std::filesystem::path> follow_moved_companion_path(const std::filesystem::path& path,
                                                                 const std::filesystem::path& old_file,
                                                                 const std::filesystem::path& new_file);

// The record's trimmed path fields in order, then its material texture folders; for a shared
// resource only the files it owns; each canonical place once.
std::vector<std::filesystem::path> resource_owned_paths(const LocalResourceFile& record);

// Source path text (invalid UTF-8 replaced) -> target for every owned path that moves with the file.
std::map<std::string, std::filesystem::path> plan_companion_moves(const LocalResourceFile& record,
                                                                  const std::filesystem::path& old_file,
                                                                  const std::filesystem::path& new_file);

// Renames the resource (title, slug and, where it owns them, its files), rewrites its manifest,
// stores it and updates the render queues; every failure after a disk change is undone. The
// library folders are read once at the start: the whole rename happens under that root even if
// the settings change while it runs.
//
// Before the first file moves, the change is written to a change journal (see
// change_journal.hpp), which the rename removes once the record is stored and the render
// queues are updated.
std::expected<LocalResourceFile, std::string> rename_resource(LibraryLockHeld held, std::string_view resource_id,
                                                             const ResourceName& name);
// The same with the journal of a larger change (a batch rename): the rename starts it when it
// is empty and adds its group; the caller finishes it.
std::expected<LocalResourceFile, std::string> rename_resource(LibraryLockHeld held, std::string_view resource_id,
                                                             const ResourceName& name,
                                                             std::optional<ChangeJournal>& journal);

// Renames each target back to its source, last pair first; a failure is logged and the rest go on.
void roll_back_renames(const std::vector<PathRename>& moves);

// Puts disk and manifest back as they were for the prior record.
void undo_resource_rename(const LocalResourceFile& prior, const std::vector<PathRename>& moves,
                          const FolderMove& folder_move);

// Moves the resource's file and its companions into the folder under free names and rewrites
// the record's paths; the caller stores the record. The folder must lie beneath the library root
// with no link on the way ("目标文件夹不在资料库内：…" otherwise); the moves go through the
// opened folder.
std::expected<void, std::string> move_resource_into_folder(LibraryLockHeld held, LocalResourceFile& record,
                                                           const std::filesystem::path& target_folder);
// The same move for the layout preparation of a root, which runs under the layout preparation
// lock and does not take the library lock (some of its callers hold it already). The target
// must lie beneath `within`, the root being prepared (none: the library root).
std::expected<void, std::string> move_resource_into_folder_while_preparing(
    LocalResourceFile& record, const std::filesystem::path& target_folder,
    const std::optional<std::filesystem::path>& within = std::nullopt);

// While one lives on this thread, `move_resource_into_folder` hands its planned moves (source,
// target) to the call after its checks and before the first move; a failure of the call is the
// move's failure, with nothing moved. The subcategory moves journal their changes with it.
using BeforeResourceMoves = std::function<std::expected<void, std::string>(const std::vector<PathRename>&)>;
class ScopedBeforeResourceMoves {
public:
    explicit ScopedBeforeResourceMoves(BeforeResourceMoves call);
    ~ScopedBeforeResourceMoves();
    ScopedBeforeResourceMoves(const ScopedBeforeResourceMoves&) = delete;
    ScopedBeforeResourceMoves& operator=(const ScopedBeforeResourceMoves&) = delete;
};

// The record as `move_resource_into_folder` rewrites it after the planned moves into the folder.
LocalResourceFile record_after_folder_moves(const LocalResourceFile& record, const std::vector<PathRename>& planned,
                                            const std::filesystem::path& target_folder);

// While one lives on this thread, the next `move_resource_into_folder` of `record` into
// `target_folder` journals its planned moves and the record as it will be stored (changed
// further by `also`, when given) before its first move.
class JournaledResourceMoves {
public:
    JournaledResourceMoves(LazyChangeJournal& journal, const LocalResourceFile& record,
                           const std::filesystem::path& target_folder,
                           std::function<void(LocalResourceFile&)> also = nullptr);

private:
    ScopedBeforeResourceMoves scope_;
};

// Gives the resource's queued items in both workspaces under the context's library root the new
// title and, with a folder move, the moved source path.
std::expected<void, std::string> update_render_queue_after_rename(const base::LibraryContext& context,
                                                                  std::string_view resource_id,
                                                                  std::string_view title,
                                                                  const FolderMove& folder_move);

// Test seam: replaces the single rename call of files and folders (empty: the system's rename
// that refuses to replace an existing name). Answers the system's error text on failure.
using RenameCall = std::function<std::expected<void, std::string>(const std::filesystem::path&,
                                                                  const std::filesystem::path&)>;
void set_rename_call_for_test(RenameCall call);
// Test seam: replaces `move_path` in `move_resource_into_folder` (empty: `move_path`).
void set_move_call_for_test(RenameCall call);

}  // namespace vantorel::library
