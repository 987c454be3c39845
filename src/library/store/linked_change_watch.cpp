/*
 * Finds out cheaply whether the folders around linked resources changed, and refreshes and stores
 * a library's records only then. The folders to watch are derived from the records, matched with
 * the watchers registered for that library and polled. A watcher answers from a system
 * notification or, without one, from a fingerprint of the folder. A poll uses up the change it
 * reports, so a caller that cannot finish its work must forget the watchers to see that change
 * again. The library lock is taken before the registry lock, which is held for one library's poll
 * at a time.
 */
#include "library/store/linked_change_watch.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/path_segments.hpp"
#include "library/store/library_access.hpp"
#include "library/store/library_lock.hpp"
#include "library/store/library_refresh.hpp"
#include "library/store/record_store.hpp"
#include "library/store/resource_delete.hpp"
#include "library/store/resource_listing.hpp"
#include "library/store/resource_records.hpp"
#include "library/store/resource_rows.hpp"
#include "platform/folder_change_notifier.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::library {

namespace {

namespace fs = std::filesystem;

using WatchTarget = std::pair<std::string, bool>;  // (folder, recursive)

// FNV-1a, 64 bits.
class Fingerprint {
public:
    // The order of the calls matters: each byte is mixed into the value that the earlier bytes
    // left.
    void feed(const void* data, std::size_t size) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < size; ++i) {
            value_ ^= bytes[i];
            value_ *= 0x100000001b3ULL;
        }
    }
    void feed_number(std::uint64_t number) {
        unsigned char bytes[8];
        // Low byte first whatever the machine's byte order: 258 is fed as 2, 1 and six zeros.
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(number >> (8 * i));
        feed(bytes, sizeof bytes);
    }
    void feed_text(std::string_view text) {
        feed(text.data(), text.size());
        feed_number(text.size());  // keeps "ab" + "c" apart from "a" + "bc"
    }
    std::uint64_t value() const { return value_; }

private:
    std::uint64_t value_ = 0xcbf29ce484222325ULL;
};

bool is_folder_resource(const LocalResourceFile& record) {
    return is_directory_record(record) || record.file_type == "文件夹";
}

// A folder is also watched through its parent, because its own renaming or removal shows there. A
// linked folder "/a/b" gives ("/a/b", true) and ("/a", false); a linked file "/a/c.png" gives
// ("/a", false) again, which the set keeps once. The flag is part of the key, so one folder can be
// watched both ways.
std::set<WatchTarget> watch_targets(const std::vector<LocalResourceFile>& records) {
    std::set<WatchTarget> targets;
    for (const auto& record : records) {
        if (platform::trim_unicode(record.import_mode) != "link") continue;
        const std::string path(platform::trim_unicode(record.file_path));
        if (is_folder_resource(record) && !path.empty()) targets.emplace(path, true);
        if (auto parent = base::parent_folder_of(path)) targets.emplace(parent->string(), false);
    }
    return targets;
}

bool poll_linked_source_watchers(LibraryFolderWatchers& watchers, const std::set<WatchTarget>& targets) {
    // Dropping a watcher that no record needs any more does not count as a change by itself.
    std::erase_if(watchers, [&](const auto& entry) { return !targets.contains(entry.first); });
    bool changed = false;
    for (const auto& target : targets) {
        auto found = watchers.find(target);
        if (found != watchers.end()) {
            // Every watcher is polled, also after a change was seen, so that each is re-armed.
            if (poll_folder_watcher(found->second)) changed = true;
        } else {
            // A new watcher has no earlier state to compare with, so whatever happened before it
            // opened is covered by reporting a change. The first poll of a library with linked
            // records therefore leads to a refresh.
            watchers.emplace(target, open_folder_watcher(target.first, target.second));
            changed = true;
        }
    }
    return changed;
}

bool poll_watch_targets(const fs::path& library_dir, const std::set<WatchTarget>& targets) {
    auto registry = library_folder_change_watchers().lock();
    if (!registry) return false;
    // The index operator creates an empty set of watchers for a library seen for the first time or
    // forgotten before.
    return poll_linked_source_watchers((**registry)[library_dir.string()], targets);
}

}  // namespace

std::expected<std::optional<LocalResourceSnapshot>, std::string> refresh_changed_linked_records(
    const fs::path& workspace_dir, const fs::path& shared_dir) {
    auto access = library::try_enter_library_access();
    if (!access) return std::unexpected(access.error());
    auto held = library::local_resource_cache_lock_error(library::resource_library_lock().lock());
    if (!held) return std::unexpected(held.error());

    // Both libraries are read up front, each with a read that reports failure: a library that
    // cannot be read must not be taken for an empty one and replaced, and nothing is written
    // when either read fails. A cached list is only looked at, not copied, so a call costs
    // little while nothing changed.
    const std::array<fs::path, 2> libraries{workspace_dir, shared_dir};
    // An empty entry means that the records were only looked at in the cache; a filled one is a
    // private copy that may be edited.
    std::array<std::optional<std::vector<LocalResourceFile>>, 2> lists;
    std::array<std::set<WatchTarget>, 2> targets;
    for (std::size_t i = 0; i < libraries.size(); ++i) {
        const bool cached = visit_cached_library_records(
            libraries[i], [&](const std::vector<LocalResourceFile>& records) { targets[i] = watch_targets(records); });
        if (cached) continue;
        auto loaded = load_cached_library_records(libraries[i]);
        if (!loaded) return std::unexpected(loaded.error());
        targets[i] = watch_targets(*loaded);
        lists[i] = std::move(*loaded);
    }

    // True while a library has a reported change that is not dealt with yet. Both libraries are
    // polled before either is refreshed, so a failure in the first must also preserve the change
    // of the second.
    std::array<bool, 2> pending{};
    for (std::size_t i = 0; i < libraries.size(); ++i) pending[i] = poll_watch_targets(libraries[i], targets[i]);
    // A library whose change was seen but not written forgets its watchers, so that the next
    // call sees the change again.
    auto give_up = [&](const std::string& message) -> std::expected<std::optional<LocalResourceSnapshot>, std::string> {
        for (std::size_t i = 0; i < libraries.size(); ++i)
            if (pending[i]) forget_linked_source_watchers(libraries[i]);
        return std::unexpected(message);
    };
    for (std::size_t i = 0; i < libraries.size(); ++i) {
        // Only a changed library that was served from the cache still needs its own copy here.
        if (!pending[i] || lists[i]) continue;
        auto loaded = load_cached_library_records(libraries[i]);
        if (!loaded) return give_up(loaded.error());
        lists[i] = std::move(*loaded);
    }

    bool changed = false;
    for (std::size_t i = 0; i < libraries.size(); ++i) {
        if (!pending[i]) continue;
        auto& records = *lists[i];
        // The refresh edits the records in place, so the comparison below needs the old state.
        const std::vector<LocalResourceFile> before = records;
        const std::vector<LocalResourceFile> removed = refresh_linked_records(records);
        // A folder can change without affecting a linked record, for example when an unrelated
        // file is added beside it. Nothing is stored then, and the watchers stay even if the other
        // library fails later.
        if (records == before && removed.empty()) {
            pending[i] = false;
            continue;
        }
        if (auto stored = replace_library_resource_records(libraries[i], records); !stored)
            return give_up(stored.error());
        // The change is stored from here on, so a later failure no longer drops this library's
        // watchers.
        pending[i] = false;
        if (!removed.empty()) {
            if (auto remembered = remember_unlinked_blender_sources(removed, records); !remembered)
                return give_up(remembered.error());
        }
        changed = true;
    }
    if (!changed) return std::optional<LocalResourceSnapshot>();
    return std::optional<LocalResourceSnapshot>(new_resource_listing());
}

// Polls the same watchers as `refresh_changed_linked_records`, so a change reported here is used
// up for that function too.
bool linked_sources_changed(const fs::path& library_dir, const std::vector<LocalResourceFile>& records) {
    return poll_watch_targets(library_dir, watch_targets(records));
}

// The next poll finds no watchers, opens them anew and so reports a change, provided the library
// still has folders to watch.
void forget_linked_source_watchers(const fs::path& library_dir) {
    auto registry = library_folder_change_watchers().lock();
    if (!registry) return;
    (*registry)->erase(library_dir.string());
}

FolderChangeWatcher open_folder_watcher(const fs::path& folder, bool recursive) {
    // The fingerprint 0 is only a filler: a watcher with a handle is never compared by
    // fingerprint.
    if (auto handle = platform::watch_folder_changes(folder, recursive))
        return FolderChangeWatcher(folder.string(), recursive, *handle, 0);
    return FolderChangeWatcher(folder.string(), recursive, std::nullopt, folder_fingerprint(folder, recursive));
}

bool poll_folder_watcher(FolderChangeWatcher& watcher) {
    if (const auto handle = watcher.handle()) {
        switch (platform::poll_folder_changes(*handle)) {
            case platform::FolderWatchPoll::unchanged: return false;
            case platform::FolderWatchPoll::changed: return true;
            case platform::FolderWatchPoll::lost: break;
        }
        // Reached only for a lost watch. What happened since it was lost is unknown, hence the
        // answer true. The new watcher may be one that works by fingerprint if the system gives no
        // watch this time.
        const std::string folder = watcher.folder();
        watcher = open_folder_watcher(folder, watcher.recursive());
        return true;
    }
    const std::uint64_t now = folder_fingerprint(watcher.folder(), watcher.recursive());
    const bool differs = now != watcher.fingerprint();
    // Stored at once, so that the same difference is reported by one poll only.
    watcher.set_fingerprint(now);
    return differs;
}

std::uint64_t folder_fingerprint(const fs::path& folder, bool recursive) {
    std::vector<fs::path> entries;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (!error) {
        // An error while stepping turns the iterator into the end iterator, so the entries found
        // so far are still used. A folder that cannot be opened hashes like an empty one.
        for (const fs::directory_iterator end; it != end; it.increment(error)) entries.push_back(it->path());
    }
    // The order of a directory listing is unspecified; without sorting, an unchanged folder could
    // give different hashes.
    std::sort(entries.begin(), entries.end(),
              [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });

    Fingerprint hash;
    for (const auto& entry : entries) {
        hash.feed_text(entry.native());
        struct stat info {};
        // An entry that vanished since the listing still counts with its path.
        if (::lstat(entry.c_str(), &info) != 0) continue;
        hash.feed_number(static_cast<std::uint64_t>(info.st_size));
        hash.feed_number(1);
        hash.feed_number(static_cast<std::uint64_t>(info.st_mtim.tv_sec));
        hash.feed_number(static_cast<std::uint64_t>(info.st_mtim.tv_nsec));
        // `lstat` describes a link itself, so a link to a folder is not entered and a cycle of
        // links cannot recurse forever.
        if (recursive && S_ISDIR(info.st_mode)) hash.feed_number(folder_fingerprint(entry, true));
    }
    return hash.value();
}

}  // namespace vantorel::library
