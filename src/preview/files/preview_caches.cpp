/*
 * Returns the same two guarded objects on each call; C++ initialises such statics once, even
 * between racing threads.
 */
#include "preview/files/preview_caches.hpp"

namespace vantorel::preview {

Guarded<LocalPreviewQueueState>& local_preview_queue() {
    static Guarded<LocalPreviewQueueState> value;
    return value;
}

Guarded<PreviewCacheUsage>& preview_cache_usage_cache() {
    static Guarded<PreviewCacheUsage> value;
    return value;
}

}  // namespace vantorel::preview
