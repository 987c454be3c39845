// Use and limits of the shared preview cache (the hdr-previews, video-previews and
// texture-previews folders in the shared library's temp folder).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

#include "preview/files/preview_paths.hpp"

namespace vantorel::preview {

// True when the file lies directly in a folder named hdr-previews, video-previews or
// texture-previews.
bool is_preview_cache_file(const std::filesystem::path& path);

// Records the current Unix second as the last use of each path of the pair that is a preview
// cache file (others are ignored), in PreviewCacheUsageCache. Does nothing when that lock is
// poisoned. Called whenever a pair is handed out or written.
void note_preview_cache_use(const PreviewPathTexts& pair);

// Trims the preview cache to the current cache profile's limits and the free disk space,
// deleting the least recently used pairs; at most once per 300 s across all threads unless
// forced (the moment is recorded before the work). The usage lock is held only to check and copy
// the record and again to drop the deleted paths; deletion errors are ignored (such pairs stay and
// are tried again next time). Does nothing when that lock is poisoned.
void enforce_preview_cache_limits(bool force);

// Forgets every recorded use and records now as the last enforcement (the cache was just
// emptied). Does nothing when the usage lock is poisoned.
void restart_preview_cache_usage();

// Test seam: while an instance lives, `enforce_preview_cache_limits` hands its force flag to the
// hook instead of doing its work.
class ScopedPreviewCacheEnforcementHook {
public:
    explicit ScopedPreviewCacheEnforcementHook(std::function<void(bool force)> hook);
    ~ScopedPreviewCacheEnforcementHook();
    ScopedPreviewCacheEnforcementHook(const ScopedPreviewCacheEnforcementHook&) = delete;
    ScopedPreviewCacheEnforcementHook& operator=(const ScopedPreviewCacheEnforcementHook&) = delete;
};

// Test seam: while an instance lives, the enforcement interval is measured on this clock.
class ScopedPreviewCacheClockForTest {
public:
    explicit ScopedPreviewCacheClockForTest(std::function<std::chrono::steady_clock::time_point()> now);
    ~ScopedPreviewCacheClockForTest();
    ScopedPreviewCacheClockForTest(const ScopedPreviewCacheClockForTest&) = delete;
    ScopedPreviewCacheClockForTest& operator=(const ScopedPreviewCacheClockForTest&) = delete;
};

}  // namespace vantorel::preview
