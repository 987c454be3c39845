// Process-wide state of the preview code: the local preview worker's queue and the record of
// preview-cache files in use. Each is created empty on first use and lives until the process
// ends; the preview code owns every rule for changing it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/guarded.hpp"

namespace vantorel::preview {

// One queued preview of the local preview worker.
struct LocalPreviewTask {
    std::string resource_id;
    std::string file_path;
    std::string asset_type;      // the record's assetType, the kind word of the preview generator
    std::string status;          // "queued", "rendering", "completed" or "failed"
    std::string thumbnail_path;  // empty until completed
    std::string preview_path;    // empty until completed
    bool beside_file = false;    // the files belong to the system (the record is not linked)
};

// LocalPreviewQueue: the worker's tasks in insertion order, the ids whose task changed since the
// last progress event, the counters of the current batch and the worker's flags.
struct LocalPreviewQueueState {
    std::vector<LocalPreviewTask> tasks;
    std::unordered_set<std::string> changed_ids;
    std::uint64_t completed = 0;
    std::uint64_t total = 0;
    bool paused = false;
    bool running = false;
};

Guarded<LocalPreviewQueueState>& local_preview_queue();

// PreviewCacheUsageCache: preview file path -> the Unix second of its last recorded use, and the
// moment the cache limit was last enforced (none at start).
struct PreviewCacheUsage {
    std::map<std::string, std::uint64_t> last_used;
    std::optional<std::chrono::steady_clock::time_point> last_enforced;
};

Guarded<PreviewCacheUsage>& preview_cache_usage_cache();

}  // namespace vantorel::preview
