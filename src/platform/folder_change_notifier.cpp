#include "platform/folder_change_notifier.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/path_components.hpp"

namespace vantorel::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t watched_events = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                         IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

std::atomic<int> notifications_off{0};

class Notifier {
public:
    std::optional<FolderWatchId> watch(const fs::path& folder, bool recursive) {
        std::lock_guard lock(mutex_);
        if (!open_descriptor()) return std::nullopt;
        drain();
        const FolderWatchId id = next_id_++;
        Watch& watch = watches_[id];
        watch.recursive = recursive;
        // The folder itself may be named through a link; below it, links are not followed.
        bool complete = add_kernel_watch(id, watch, folder, true, watch.root) == Added::added;
        if (complete && recursive) complete = add_subfolders(id, watch, folder);
        if (!complete) {
            release(id, watch);
            watches_.erase(id);
            return std::nullopt;
        }
        return id;
    }

    FolderWatchPoll poll(FolderWatchId id) {
        std::lock_guard lock(mutex_);
        drain();
        const auto found = watches_.find(id);
        if (found == watches_.end()) return FolderWatchPoll::lost;
        Watch& watch = found->second;
        if (watch.lost) return FolderWatchPoll::lost;
        return std::exchange(watch.changed, false) ? FolderWatchPoll::changed : FolderWatchPoll::unchanged;
    }

    void unwatch(FolderWatchId id) {
        std::lock_guard lock(mutex_);
        const auto found = watches_.find(id);
        if (found == watches_.end()) return;
        release(id, found->second);
        watches_.erase(found);
    }

private:
    struct Watch {
        bool recursive = false;
        int root = -1;
        std::map<int, fs::path> folders;  // kernel watch -> the folder it stands for in this watch
        bool changed = false;
        bool lost = false;
    };

    bool open_descriptor() {
        if (descriptor_ < 0) descriptor_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        return descriptor_ >= 0;
    }

    enum class Added { added, already_covered, refused, out_of_resources };

    // Makes the folder's kernel watch serve this watch as well. Already covered: this watch holds
    // the same folder (reached again through a mount of it). Out of resources: the kernel's
    // watch limit or memory; refused: anything else (gone, not a folder, a link, unreadable).
    Added add_kernel_watch(FolderWatchId id, Watch& watch, const fs::path& folder, bool follow, int& kernel_watch) {
        const std::uint32_t mask = watched_events | IN_ONLYDIR | (follow ? 0u : IN_DONT_FOLLOW);
        kernel_watch = ::inotify_add_watch(descriptor_, folder.c_str(), mask);
        if (kernel_watch < 0) return errno == ENOSPC || errno == ENOMEM ? Added::out_of_resources : Added::refused;
        if (!watch.folders.emplace(kernel_watch, folder).second) return Added::already_covered;
        users_[kernel_watch].insert(id);
        return Added::added;
    }

    // Watches every real subfolder below `folder`; false when the kernel refused one for lack of
    // resources. Subfolders that vanished or cannot be read meanwhile are passed over.
    bool add_subfolders(FolderWatchId id, Watch& watch, const fs::path& folder) {
        std::error_code error;
        fs::directory_iterator it(folder, error);
        if (error) return true;
        std::vector<fs::path> subfolders;
        for (const fs::directory_iterator end; it != end; it.increment(error)) {
            std::error_code type_error;
            if (it->symlink_status(type_error).type() == fs::file_type::directory) subfolders.push_back(it->path());
        }
        for (const auto& subfolder : subfolders)
            if (!add_tree(id, watch, subfolder)) return false;
        return true;
    }

    bool add_tree(FolderWatchId id, Watch& watch, const fs::path& folder) {
        int kernel_watch = -1;
        switch (add_kernel_watch(id, watch, folder, false, kernel_watch)) {
            case Added::added: return add_subfolders(id, watch, folder);
            case Added::already_covered:
            case Added::refused: return true;
            case Added::out_of_resources: return false;
        }
        return false;
    }

    void release_kernel_watch(FolderWatchId id, int kernel_watch) {
        const auto users = users_.find(kernel_watch);
        if (users == users_.end()) return;
        users->second.erase(id);
        if (users->second.empty()) {
            ::inotify_rm_watch(descriptor_, kernel_watch);
            users_.erase(users);
        }
    }

    void release(FolderWatchId id, Watch& watch) {
        for (const auto& [kernel_watch, folder] : watch.folders) release_kernel_watch(id, kernel_watch);
        watch.folders.clear();
    }

    // A subfolder left the tree: its kernel watches (and those below it) stop serving this watch.
    void drop_subtree(FolderWatchId id, Watch& watch, const fs::path& folder) {
        for (auto it = watch.folders.begin(); it != watch.folders.end();) {
            if (it->first != watch.root && lies_inside(folder, it->second)) {
                release_kernel_watch(id, it->first);
                it = watch.folders.erase(it);
            } else {
                ++it;
            }
        }
    }

    void apply(const inotify_event& event, const std::string& name) {
        if (event.mask & IN_Q_OVERFLOW) {
            for (auto& [id, watch] : watches_) {
                watch.changed = true;
                if (watch.recursive) watch.lost = true;  // new subfolders may have gone unseen
            }
            return;
        }
        const auto users = users_.find(event.wd);
        if (users == users_.end()) return;  // a kernel watch already given back
        const std::set<FolderWatchId> ids = users->second;
        for (const FolderWatchId id : ids) {
            const auto found = watches_.find(id);
            if (found == watches_.end()) continue;
            Watch& watch = found->second;
            watch.changed = true;
            if (watch.lost) continue;
            if (event.mask & IN_IGNORED) {
                watch.folders.erase(event.wd);
                if (event.wd == watch.root) watch.lost = true;
                continue;
            }
            if (event.wd == watch.root && (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF))) {
                watch.lost = true;
                continue;
            }
            if (!watch.recursive || !(event.mask & IN_ISDIR) || name.empty()) continue;
            const auto parent = watch.folders.find(event.wd);
            if (parent == watch.folders.end()) continue;
            const fs::path child = parent->second / name;
            if (event.mask & IN_MOVED_FROM) drop_subtree(id, watch, child);
            if ((event.mask & (IN_CREATE | IN_MOVED_TO)) && !add_tree(id, watch, child)) watch.lost = true;
        }
        // The kernel has removed this watch itself (folder deleted, file system unmounted).
        if (event.mask & IN_IGNORED) users_.erase(event.wd);
    }

    void drain() {
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            const ssize_t length = ::read(descriptor_, buffer, sizeof buffer);
            if (length < 0 && errno == EINTR) continue;
            if (length <= 0) return;  // EAGAIN: the queue is empty
            for (std::size_t offset = 0; offset + sizeof(inotify_event) <= static_cast<std::size_t>(length);) {
                inotify_event event;
                std::memcpy(&event, buffer + offset, sizeof event);
                const char* name = buffer + offset + sizeof(inotify_event);
                // The name is NUL-padded inside `len` bytes.
                apply(event, std::string(name, ::strnlen(name, event.len)));
                offset += sizeof(inotify_event) + event.len;
            }
        }
    }

    std::mutex mutex_;
    int descriptor_ = -1;
    FolderWatchId next_id_ = 1;
    std::map<FolderWatchId, Watch> watches_;
    std::map<int, std::set<FolderWatchId>> users_;  // kernel watch -> the watches that use it
};

// Never destroyed: watches may be ended from the destructors of other process-wide objects.
Notifier& notifier() {
    static Notifier* const value = new Notifier();
    return *value;
}

}  // namespace

std::optional<FolderWatchId> watch_folder_changes(const std::filesystem::path& folder, bool recursive) {
    if (notifications_off.load() > 0) return std::nullopt;
    return notifier().watch(folder, recursive);
}

FolderWatchPoll poll_folder_changes(FolderWatchId id) { return notifier().poll(id); }

void unwatch_folder_changes(FolderWatchId id) { notifier().unwatch(id); }

ScopedFolderNotificationsOff::ScopedFolderNotificationsOff() { ++notifications_off; }
ScopedFolderNotificationsOff::~ScopedFolderNotificationsOff() { --notifications_off; }

}  // namespace vantorel::platform
