// Folder change notifications on inotify.
//
// The process keeps one non-blocking inotify descriptor (instances are a scarce per-user
// resource) and one kernel watch per folder; a folder covered by several watches (watched twice,
// or inside two recursive trees) shares that kernel watch, which is removed only when its last
// user ends. A poll first drains everything the kernel queued into per-watch flags, so draining
// on behalf of one watch never loses another watch's notifications.
//
// A recursive watch covers the folder and every real subfolder below it, also those created
// later; symbolic links to folders are not entered. Every function is thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vantorel::platform {

// Identifies one folder watch; never 0.
using FolderWatchId = std::uint64_t;

enum class FolderWatchPoll {
    unchanged,
    changed,
    // The watch no longer covers its folder: the folder itself was removed or moved, the kernel
    // dropped notifications of a recursive watch (queue overflow), or a new subfolder could not
    // be watched. Keeps answering this until the watch is ended; the caller opens a new one.
    lost,
};

// Starts watching the folder (a link naming the folder is followed) for entries created,
// deleted, moved, written, closed after writing or given new attributes. None when the folder
// cannot be watched: not an existing folder, the kernel's limits reached (watches or inotify
// instances), or notifications switched off by `ScopedFolderNotificationsOff`.
std::optional<FolderWatchId> watch_folder_changes(const std::filesystem::path& folder, bool recursive);

// Whether anything happened in the watched folders since the previous poll of this watch (or
// since it was started); the flag is cleared. An unknown id answers lost.
FolderWatchPoll poll_folder_changes(FolderWatchId id);

// Ends the watch; unknown ids are ignored.
void unwatch_folder_changes(FolderWatchId id);

// Test seam: while an instance lives, `watch_folder_changes` answers none, as when the kernel
// refuses a watch.
class ScopedFolderNotificationsOff {
public:
    ScopedFolderNotificationsOff();
    ~ScopedFolderNotificationsOff();
    ScopedFolderNotificationsOff(const ScopedFolderNotificationsOff&) = delete;
    ScopedFolderNotificationsOff& operator=(const ScopedFolderNotificationsOff&) = delete;
};

}  // namespace vantorel::platform
