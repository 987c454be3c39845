// The change watch of linked resources: each library keeps process-wide watchers on the folders
// that its linked records live in, and the linked records of a library are refreshed and written
// back only when one of those folders changed since the previous call (or is newly watched).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "library/store/library_caches.hpp"
#include "records/library_records.hpp"

namespace vantorel::library {

// The body of `refresh_changed_linked_resources`. Fails at once with the migration gate's message
// during a root migration and with "本地资源缓存正在更新" when the library lock is poisoned; both
// are held to the end. Reads the workspace library and then the shared one from their databases
// (a read's message is answered before anything is polled or written); then, library by library,
// refreshes the linked records of a library whose watchers report a change and writes the library
// back when a record changed or was removed, remembering removed Blender sources. A failed write
// forgets that library's watchers and is answered at once. Answers a new listing when any library
// was written, else none.
std::expected<std::optional<LocalResourceSnapshot>, std::string> refresh_changed_linked_records(
    const std::filesystem::path& workspace_dir, const std::filesystem::path& shared_dir);

// Brings the library's watchers in line with its linked records (a folder resource's folder
// recursively, the parent folder of every linked record flat), polls every remaining watcher and
// answers whether any reported a change or was new. False when the watcher registry is poisoned.
bool linked_sources_changed(const std::filesystem::path& library_dir, const std::vector<LocalResourceFile>& records);

// Drops the library's watchers, so that its next poll reports a change. Nothing happens when the
// registry is poisoned.
void forget_linked_source_watchers(const std::filesystem::path& library_dir);

// A watcher of the folder: a change notification watch when the system gives one, else the
// folder's fingerprint taken now.
FolderChangeWatcher open_folder_watcher(const std::filesystem::path& folder, bool recursive);

// Whether the watched folder changed since the previous poll. A watch that no longer covers its
// folder is replaced by a freshly opened watcher and counts as a change; without a watch the
// fingerprint is taken again and compared with the stored one, which it replaces.
bool poll_folder_watcher(FolderChangeWatcher& watcher);

// A hash of the folder's entries, sorted by full path: each path with, when its metadata can be
// read without following links, its size, the constant 1 and its modification time; when
// recursive, real subfolders (not links) contribute their own fingerprint. A folder that cannot
// be listed contributes nothing. Comparable only within one run.
std::uint64_t folder_fingerprint(const std::filesystem::path& folder, bool recursive);

}  // namespace vantorel::library
