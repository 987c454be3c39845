// Process-wide caches of the library store: category counts and the change watchers of library
// folders (the custom sections of the category stores keep their own cache where they are read).
// Each is created empty on first use and lives until the process ends; the library code owns
// every rule for filling and dropping it.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/folder_change_notifier.hpp"
#include "platform/guarded.hpp"
#include "records/library_records.hpp"

namespace vantorel::library {

// ---------------------------------------------------------------------------------------------
// CategoryCountCache: (library database path, files-only flag) -> its counts.

struct CategoryCountKey {
    std::string database_path;
    bool files_only = false;
    auto operator<=>(const CategoryCountKey&) const = default;
};

struct CategoryCounts {
    std::map<std::string, std::uint64_t> categories;
    std::map<std::string, std::map<std::string, std::uint64_t>> subcategories;
};

Guarded<std::map<CategoryCountKey, CategoryCounts>>& category_count_cache();

// ---------------------------------------------------------------------------------------------
// LibraryFolderChangeWatchers: library folder -> (watched folder, recursive flag) -> its watcher.

// One watched folder: a folder change notification watch or, without one, a fingerprint of the
// folder's content (0 while a watch exists). Dropping a watcher ends its watch.
class FolderChangeWatcher {
public:
    FolderChangeWatcher() = default;
    FolderChangeWatcher(std::string folder, bool recursive, std::optional<platform::FolderWatchId> handle,
                        std::uint64_t fingerprint)
        : folder_(std::move(folder)), recursive_(recursive), handle_(handle), fingerprint_(fingerprint) {}
    FolderChangeWatcher(FolderChangeWatcher&& other) noexcept;
    FolderChangeWatcher& operator=(FolderChangeWatcher&& other) noexcept;
    FolderChangeWatcher(const FolderChangeWatcher&) = delete;
    FolderChangeWatcher& operator=(const FolderChangeWatcher&) = delete;
    ~FolderChangeWatcher();

    const std::string& folder() const { return folder_; }
    bool recursive() const { return recursive_; }
    const std::optional<platform::FolderWatchId>& handle() const { return handle_; }
    std::uint64_t fingerprint() const { return fingerprint_; }
    void set_fingerprint(std::uint64_t fingerprint) { fingerprint_ = fingerprint; }

private:
    std::string folder_;
    bool recursive_ = false;
    std::optional<platform::FolderWatchId> handle_;
    std::uint64_t fingerprint_ = 0;
};

// The watchers of one library, by (watched folder, recursive flag).
using LibraryFolderWatchers = std::map<std::pair<std::string, bool>, FolderChangeWatcher>;

Guarded<std::map<std::string, LibraryFolderWatchers>>& library_folder_change_watchers();

}  // namespace vantorel::library
