// Use and limits of the shared preview cache (the hdr-previews, video-previews and
// texture-previews folders in the shared library's temp folder).
#pragma once

#include <filesystem>
#include <functional>

#include "preview/preview_paths.hpp"

namespace vantorel::preview {

// True when the file lies directly in a folder named hdr-previews, video-previews or
// texture-previews.
bool is_preview_cache_file(const std::filesystem::path& path);

// Records the current Unix second as the last use of each path of the pair that is a preview
// cache file (others are ignored), in PreviewCacheUsageCache. Does nothing when that lock is
// poisoned. Called whenever a pair is handed out or written.
void note_preview_cache_use(const PreviewPathTexts& pair);

// Trims the preview cache to the current cache profile's limits, at most every 300 s unless
// forced. For now it removes nothing: eviction is not part of the program yet.
void enforce_preview_cache_limits(bool force);

// Test seam: while an instance lives, `enforce_preview_cache_limits` hands its force flag to the
// hook.
class ScopedPreviewCacheEnforcementHook {
public:
    explicit ScopedPreviewCacheEnforcementHook(std::function<void(bool force)> hook);
    ~ScopedPreviewCacheEnforcementHook();
    ScopedPreviewCacheEnforcementHook(const ScopedPreviewCacheEnforcementHook&) = delete;
    ScopedPreviewCacheEnforcementHook& operator=(const ScopedPreviewCacheEnforcementHook&) = delete;
};

}  // namespace vantorel::preview
