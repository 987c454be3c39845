#include "preview/preview_cache_use.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/file_utils.hpp"
#include "preview/preview_caches.hpp"

namespace vantorel::preview {

namespace {

std::mutex hook_mutex;
std::shared_ptr<const std::function<void(bool)>> installed_hook;

}  // namespace

bool is_preview_cache_file(const std::filesystem::path& path) {
    // The name of the folder the last component lies in ("/a/texture-previews/" lies in "a").
    const std::vector<std::string> parts = base::path_component_texts(path);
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
    if (hook) (*hook)(force);
}

ScopedPreviewCacheEnforcementHook::ScopedPreviewCacheEnforcementHook(std::function<void(bool force)> hook) {
    std::lock_guard lock(hook_mutex);
    installed_hook = std::make_shared<const std::function<void(bool)>>(std::move(hook));
}

ScopedPreviewCacheEnforcementHook::~ScopedPreviewCacheEnforcementHook() {
    std::lock_guard lock(hook_mutex);
    installed_hook.reset();
}

}  // namespace vantorel::preview
