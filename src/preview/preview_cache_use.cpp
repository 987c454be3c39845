/*
 * Keeps the record of when preview cache files were last used and trims the cache when its limits
 * are exceeded. Callers note each pair they use; enforcement copies that record, has the listing
 * and eviction choice made from the copy, deletes the chosen files and then drops their paths from
 * the record. The recorded uses and the time of the last enforcement share one lock, while a
 * separate mutex guards the test hook and test clock. Neither is held while files are listed or
 * deleted.
 */
#include "preview/preview_cache_use.hpp"

#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "base/file_utils.hpp"
#include "preview/files/preview_caches.hpp"
#include "preview/preview_cache.hpp"

namespace vantorel::preview {

namespace {

using Clock = std::chrono::steady_clock;

constexpr Clock::duration enforcement_interval = std::chrono::seconds(300);

std::mutex hook_mutex;
std::shared_ptr<const std::function<void(bool)>> installed_hook;
std::shared_ptr<const std::function<Clock::time_point()>> installed_clock;

Clock::time_point clock_now() {
    std::shared_ptr<const std::function<Clock::time_point()>> clock;
    {
        std::lock_guard lock(hook_mutex);
        clock = installed_clock;
    }
    return clock ? (*clock)() : Clock::now();
}

// Records now as the last enforcement and answers a copy of the usage record; none when the
// lock is poisoned or, unforced, the last enforcement is less than the interval ago.
std::optional<std::map<std::string, std::uint64_t>> begin_enforcement(bool force) {
    auto usage = preview_cache_usage_cache().lock();
    if (!usage) return std::nullopt;
    // This takes hook_mutex while the usage lock is held; code holding hook_mutex must therefore
    // not ask for the usage lock.
    const Clock::time_point now = clock_now();
    auto& last = (*usage)->last_enforced;
    if (!force && last && now - *last < enforcement_interval) return std::nullopt;
    // Check and update share one lock hold, so of two unforced threads arriving together just one
    // goes on. With the last run at second 1000, an unforced call at 1299 is turned away and one
    // at 1300 passes.
    last = now;
    return (*usage)->last_used;
}

}  // namespace

bool is_preview_cache_file(const std::filesystem::path& path) {
    // The name of the folder the last component lies in ("/a/texture-previews/" lies in "a").
    const std::vector<std::string> parts = base::path_component_texts(path);
    // Keeps the index below from wrapping for a bare file name, which names no folder.
    if (parts.size() < 2) return false;
    const std::string& folder = parts[parts.size() - 2];
    return folder == "hdr-previews" || folder == "video-previews" || folder == "texture-previews";
}

void note_preview_cache_use(const PreviewPathTexts& pair) {
    auto usage = preview_cache_usage_cache().lock();
    if (!usage) return;
    const std::uint64_t now = base::unix_time_seconds();
    for (const std::string* text : {&pair.thumbnail, &pair.preview}) {
        if (is_preview_cache_file(std::filesystem::path(*text))) (*usage)->last_used[*text] = now;
    }
}

void enforce_preview_cache_limits(bool force) {
    std::shared_ptr<const std::function<void(bool)>> hook;
    {
        std::lock_guard lock(hook_mutex);
        hook = installed_hook;
    }
    if (hook) {
        (*hook)(force);
        return;
    }
    const auto usage = begin_enforcement(force);
    if (!usage) return;
    const auto temp = preview_cache_temp_dir();
    const auto entries = list_preview_cache_entries(temp, *usage);
    const auto taken = preview_cache_entries_to_evict(entries, preview_cache_status_of(entries, temp));
    if (taken.empty()) return;
    for (const auto& entry : taken) {
        std::error_code ignored;  // a pair that stays is tried again at the next enforcement
        std::filesystem::remove(entry.thumbnail, ignored);
        std::filesystem::remove(entry.preview, ignored);
    }
    // A path left in the record would give a pair later created under the same name its old use
    // time, as recorded uses win over file times.
    auto record = preview_cache_usage_cache().lock();
    if (!record) return;
    for (const auto& entry : taken) {
        (*record)->last_used.erase(entry.thumbnail.string());
        (*record)->last_used.erase(entry.preview.string());
    }
}

void restart_preview_cache_usage() {
    auto usage = preview_cache_usage_cache().lock();
    if (!usage) return;
    (*usage)->last_used.clear();
    (*usage)->last_enforced = clock_now();
}

ScopedPreviewCacheEnforcementHook::ScopedPreviewCacheEnforcementHook(std::function<void(bool force)> hook) {
    std::lock_guard lock(hook_mutex);
    installed_hook = std::make_shared<const std::function<void(bool)>>(std::move(hook));
}

// Another thread may have copied the hook already and still be running it, so whatever the hook
// refers to must outlive such calls.
ScopedPreviewCacheEnforcementHook::~ScopedPreviewCacheEnforcementHook() {
    std::lock_guard lock(hook_mutex);
    installed_hook.reset();
}

ScopedPreviewCacheClockForTest::ScopedPreviewCacheClockForTest(std::function<Clock::time_point()> now) {
    std::lock_guard lock(hook_mutex);
    installed_clock = std::make_shared<const std::function<Clock::time_point()>>(std::move(now));
}

ScopedPreviewCacheClockForTest::~ScopedPreviewCacheClockForTest() {
    std::lock_guard lock(hook_mutex);
    installed_clock.reset();
}

}  // namespace vantorel::preview
