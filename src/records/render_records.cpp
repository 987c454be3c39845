#include "records/render_records.hpp"

#include <algorithm>
#include <limits>

namespace vantorel {

VANTOREL_RECORD_TABLE(ResourceRenderOptions,
    VANTOREL_FIELD(blender_version, "blenderVersion", Defaulted),
    VANTOREL_FIELD(max_executable, "maxExecutable", Defaulted),
    VANTOREL_FIELD(engine, "engine", Defaulted),
    VANTOREL_FIELD(resolution, "resolution", Defaulted),
    VANTOREL_FIELD(preview_format, "previewFormat", Defaulted),
    VANTOREL_FIELD(preview_background, "previewBackground", Defaulted),
    VANTOREL_FIELD(idle_mode, "idleMode", Defaulted))

ResourceRenderOptions default_render_options() { return ResourceRenderOptions{}; }

VANTOREL_RECORD_TABLE(ResourceRenderQueueItem,
    VANTOREL_FIELD(resource_id, "resourceId", Required),
    VANTOREL_FIELD(title, "title", Required),
    VANTOREL_FIELD(asset_type, "assetType", Required),
    VANTOREL_FIELD(status, "status", Required),
    VANTOREL_FIELD(message, "message", Required),
    VANTOREL_FIELD(updated_at, "updatedAt", Required),
    VANTOREL_FIELD(source_path, "sourcePath", Defaulted),
    VANTOREL_FIELD(source_size, "sourceSize", Defaulted),
    VANTOREL_FIELD(source_modified_at, "sourceModifiedAt", Defaulted),
    VANTOREL_FIELD(renderer, "renderer", Defaulted),
    VANTOREL_FIELD(datablock, "datablock", Defaulted))

VANTOREL_RECORD_TABLE(ResourceRenderQueueStore,
    VANTOREL_FIELD(items, "items", Defaulted),
    VANTOREL_FIELD(running, "running", Defaulted),
    VANTOREL_FIELD(paused, "paused", Defaulted),
    VANTOREL_FIELD(pause_requested, "pauseRequested", Defaulted),
    VANTOREL_FIELD(stop_requested, "stopRequested", Defaulted),
    VANTOREL_FIELD(idle_mode, "idleMode", Defaulted),
    VANTOREL_FIELD(owner_pid, "ownerPid", Defaulted),
    VANTOREL_FIELD(options, "options", Defaulted),
    VANTOREL_FIELD(owner_start_time, "ownerStartTime", Defaulted))

std::string serialize_resource_render_queue_store(const ResourceRenderQueueStore& store) {
    return json::to_compact(store);
}

std::string serialize_resource_render_queue_store_pretty(const ResourceRenderQueueStore& store) {
    return json::to_pretty(store);
}

VANTOREL_RECORD_TABLE(RenderQueueSnapshot,
    VANTOREL_FIELD(workspace, "workspace", NotRead),
    VANTOREL_FIELD(items, "items", NotRead),
    VANTOREL_FIELD(running, "running", NotRead),
    VANTOREL_FIELD(paused, "paused", NotRead),
    VANTOREL_FIELD(pause_requested, "pauseRequested", NotRead),
    VANTOREL_FIELD(stop_requested, "stopRequested", NotRead),
    VANTOREL_FIELD(idle_mode, "idleMode", NotRead))

VANTOREL_RECORD_TABLE(LocalPreviewItem,
    VANTOREL_FIELD(resource_id, "resourceId", NotRead),
    VANTOREL_FIELD(status, "status", NotRead),
    VANTOREL_FIELD(thumbnail_path, "thumbnailPath", NotRead),
    VANTOREL_FIELD(preview_path, "previewPath", NotRead))

VANTOREL_RECORD_TABLE(LocalPreviewProgress,
    VANTOREL_FIELD(workspace, "workspace", NotRead),
    VANTOREL_FIELD(paused, "paused", NotRead),
    VANTOREL_FIELD(running, "running", NotRead),
    VANTOREL_FIELD(completed, "completed", NotRead),
    VANTOREL_FIELD(total, "total", NotRead),
    VANTOREL_FIELD(items, "items", NotRead))

VANTOREL_RECORD_TABLE(PreviewCacheStatus,
    VANTOREL_FIELD(profile, "profile", NotRead),
    VANTOREL_FIELD(used_bytes, "usedBytes", NotRead),
    VANTOREL_FIELD(used_pairs, "usedPairs", NotRead),
    VANTOREL_FIELD(configured_max_bytes, "configuredMaxBytes", NotRead),
    VANTOREL_FIELD(effective_max_bytes, "effectiveMaxBytes", NotRead),
    VANTOREL_FIELD(max_pairs, "maxPairs", NotRead),
    VANTOREL_FIELD(available_disk_bytes, "availableDiskBytes", NotRead),
    VANTOREL_FIELD(safety_reserve_bytes, "safetyReserveBytes", NotRead))

PreviewCacheStatus make_preview_cache_status(std::string_view profile, std::uint64_t used_bytes,
                                             std::uint64_t used_pairs,
                                             std::optional<std::uint64_t> available_disk_bytes) {
    const bool high = profile == "highPerformance";
    PreviewCacheStatus status;
    status.profile = high ? "highPerformance" : "standard";
    status.used_bytes = used_bytes;
    status.used_pairs = used_pairs;
    status.configured_max_bytes = high ? preview_cache_high_performance_max_bytes : preview_cache_standard_max_bytes;
    status.max_pairs = high ? preview_cache_high_performance_max_pairs : preview_cache_standard_max_pairs;
    status.available_disk_bytes = available_disk_bytes;
    status.safety_reserve_bytes = preview_cache_safety_reserve_bytes;
    status.effective_max_bytes = status.configured_max_bytes;
    if (available_disk_bytes) {
        constexpr auto top = std::numeric_limits<std::uint64_t>::max();
        const std::uint64_t free_bytes = *available_disk_bytes;
        const std::uint64_t total = used_bytes > top - free_bytes ? top : used_bytes + free_bytes;
        const std::uint64_t usable =
            total > preview_cache_safety_reserve_bytes ? total - preview_cache_safety_reserve_bytes : 0;
        status.effective_max_bytes = std::min(status.configured_max_bytes, usable);
    }
    return status;
}

VANTOREL_RECORD_TABLE(MaxBridgeRuntimeStatus,
    VANTOREL_FIELD(bridge_version, "bridgeVersion", Defaulted),
    VANTOREL_FIELD(process_id, "processId", Defaulted),
    VANTOREL_FIELD(running, "running", Defaulted),
    VANTOREL_FIELD(rendering, "rendering", Defaulted),
    VANTOREL_FIELD(updated_at, "updatedAt", Defaulted),
    VANTOREL_FIELD(max_version, "maxVersion", Defaulted))

VANTOREL_RECORD_TABLE(MaxMaterialSlotImportResult,
    VANTOREL_FIELD(request_id, "requestId", Defaulted),
    VANTOREL_FIELD(success, "success", Defaulted),
    VANTOREL_FIELD(name, "name", Defaulted),
    VANTOREL_FIELD(message, "message", Defaulted))

VANTOREL_RECORD_TABLE(MaxMaterialSlotDragPosition,
    VANTOREL_FIELD(x, "x", NotRead),
    VANTOREL_FIELD(y, "y", NotRead))

VANTOREL_RECORD_TABLE(MaxMaterialSlotDragEvent,
    VANTOREL_FIELD(phase, "phase", NotRead),
    VANTOREL_FIELD(position, "position", NotRead))

VANTOREL_RECORD_TABLE(MaxBridgeStatus,
    VANTOREL_FIELD(version, "version", NotRead),
    VANTOREL_FIELD(installed, "installed", NotRead),
    VANTOREL_FIELD(install_directory, "installDirectory", NotRead),
    VANTOREL_FIELD(bridge_version, "bridgeVersion", NotRead),
    VANTOREL_FIELD(bundled_version, "bundledVersion", NotRead),
    VANTOREL_FIELD(updated, "updated", NotRead),
    VANTOREL_FIELD(update_error, "updateError", NotRead),
    VANTOREL_FIELD(update_available, "updateAvailable", NotRead),
    VANTOREL_FIELD(requires_max_close, "requiresMaxClose", NotRead),
    VANTOREL_FIELD(max_running, "maxRunning", NotRead),
    VANTOREL_FIELD(integrity_ok, "integrityOk", NotRead),
    VANTOREL_FIELD(integrity_manifest_path, "integrityManifestPath", NotRead))

VANTOREL_RECORD_TABLE(BlenderBridgeStatus,
    VANTOREL_FIELD(blender_version, "blenderVersion", NotRead),
    VANTOREL_FIELD(installed, "installed", NotRead),
    VANTOREL_FIELD(install_directory, "installDirectory", NotRead),
    VANTOREL_FIELD(bridge_version, "bridgeVersion", NotRead),
    VANTOREL_FIELD(bundled_version, "bundledVersion", NotRead),
    VANTOREL_FIELD(updated, "updated", NotRead),
    VANTOREL_FIELD(update_error, "updateError", NotRead),
    VANTOREL_FIELD(integrity_ok, "integrityOk", NotRead),
    VANTOREL_FIELD(integrity_manifest_path, "integrityManifestPath", NotRead))

VANTOREL_RECORD_TABLE(ShortcutItem,
    VANTOREL_FIELD(category, "category", Required),
    VANTOREL_FIELD(context, "context", Required),
    VANTOREL_FIELD(action, "action", Required),
    VANTOREL_FIELD(description, "description", Defaulted),
    VANTOREL_FIELD(shortcut, "shortcut", Required),
    VANTOREL_FIELD(command, "command", Required),
    VANTOREL_FIELD(source, "source", Required),
    VANTOREL_FIELD(source_kind, "sourceKind", Required))

VANTOREL_RECORD_TABLE(ShortcutSnapshot,
    VANTOREL_FIELD(workspace, "workspace", Required),
    VANTOREL_FIELD(version, "version", Required),
    VANTOREL_FIELD(fetched_at, "fetchedAt", Required),
    VANTOREL_FIELD(items, "items", Required))

std::string serialize_shortcut_snapshot_pretty(const ShortcutSnapshot& snapshot) { return json::to_pretty(snapshot); }

VANTOREL_RECORD_TABLE(ClientApiResponse,
    VANTOREL_FIELD(status, "status", NotRead),
    VANTOREL_FIELD(payload, "payload", NotRead))

}  // namespace vantorel
