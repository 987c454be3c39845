/*
 * Keeps the process-wide caches as function-local statics and makes each folder watcher the sole
 * owner of its notification handle.
 */
#include "library/store/library_caches.hpp"

#include <utility>

namespace vantorel::library {

Guarded<std::map<CategoryCountKey, CategoryCounts>>& category_count_cache() {
    static Guarded<std::map<CategoryCountKey, CategoryCounts>> value;
    return value;
}

FolderChangeWatcher::FolderChangeWatcher(FolderChangeWatcher&& other) noexcept
    : folder_(std::move(other.folder_)),
      recursive_(other.recursive_),
      handle_(std::exchange(other.handle_, std::nullopt)),
      fingerprint_(other.fingerprint_) {}

FolderChangeWatcher& FolderChangeWatcher::operator=(FolderChangeWatcher&& other) noexcept {
    if (this != &other) {
        // The watch held so far ends first, since overwriting its handle would leave it running
        // without an owner.
        if (handle_) platform::unwatch_folder_changes(*handle_);
        folder_ = std::move(other.folder_);
        recursive_ = other.recursive_;
        // A moved-from optional still holds its value, so the source is emptied explicitly;
        // otherwise its destructor would end the watch taken over here.
        handle_ = std::exchange(other.handle_, std::nullopt);
        fingerprint_ = other.fingerprint_;
    }
    return *this;
}

FolderChangeWatcher::~FolderChangeWatcher() {
    if (handle_) platform::unwatch_folder_changes(*handle_);
}

Guarded<std::map<std::string, LibraryFolderWatchers>>& library_folder_change_watchers() {
    static Guarded<std::map<std::string, LibraryFolderWatchers>> value;
    return value;
}

}  // namespace vantorel::library
