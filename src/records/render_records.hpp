// Records of the render queue, the preview worker, the preview cache and the DCC bridges, with
// the keyboard-shortcut snapshots and the web-API answer.
//
// Every writer of these records writes every key in table order: an absent optional is written
// as null, a non-finite number as null. Unknown keys are ignored by every reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/json_codec.hpp"

namespace vantorel {

// ---------------------------------------------------------------------------------------------
// Render queue

// How the render queue renders. Read as a command argument and inside the queue file. The
// values are taken as they are; a run normalises them when it starts.
struct ResourceRenderOptions {
    std::string blender_version;
    std::string max_executable;
    std::string engine = "eevee";
    std::uint32_t resolution = 1024;
    std::string preview_format = "jpg";
    std::string preview_background = "transparent";
    bool idle_mode = false;
};
VANTOREL_RECORD(ResourceRenderOptions);

// The options of a queue file that has none.
ResourceRenderOptions default_render_options();

// One resource waiting in, or done by, the render queue.
struct ResourceRenderQueueItem {
    std::string resource_id;
    std::string title;
    std::string asset_type;
    std::string status;  // "pending", "rendering", "completed" or "failed"
    std::string message;
    std::uint64_t updated_at = 0;
    std::string source_path;
    std::uint64_t source_size = 0;
    std::uint64_t source_modified_at = 0;
    std::string renderer;
    std::string datablock;
};
VANTOREL_RECORD(ResourceRenderQueueItem);

// The render queue of one workspace: the content of resource-render-queue.json and the result
// of the queue commands.
struct ResourceRenderQueueStore {
    std::vector<ResourceRenderQueueItem> items;
    bool running = false;
    bool paused = false;
    bool pause_requested = false;
    bool stop_requested = false;
    bool idle_mode = false;
    std::uint32_t owner_pid = 0;
    ResourceRenderOptions options;
    // When the owner process started (clock ticks after boot), so that a later process given the
    // same id is not taken for it; 0 when not known (files of earlier versions). Last, so that
    // the positional form of earlier files reads as before.
    std::uint64_t owner_start_time = 0;
};
VANTOREL_RECORD(ResourceRenderQueueStore);

// Compact: the queue file and the command results.
std::string serialize_resource_render_queue_store(const ResourceRenderQueueStore& store);
// Indented by two spaces: only for the library layout upgrade, which rewrites old queue files.
std::string serialize_resource_render_queue_store_pretty(const ResourceRenderQueueStore& store);

// Payload of `resource-render-progress`.
struct RenderQueueSnapshot {
    std::string workspace;
    std::vector<ResourceRenderQueueItem> items;
    bool running = false;
    bool paused = false;
    bool pause_requested = false;
    bool stop_requested = false;
    bool idle_mode = false;
};
VANTOREL_RECORD(RenderQueueSnapshot);

// ---------------------------------------------------------------------------------------------
// Local previews

struct LocalPreviewItem {
    std::string resource_id;
    std::string status;  // "queued", "rendering", "completed" or "failed"
    std::string thumbnail_path;
    std::string preview_path;
};
VANTOREL_RECORD(LocalPreviewItem);

// Payload of `local-preview-progress`.
struct LocalPreviewProgress {
    std::string workspace;
    bool paused = false;
    bool running = false;
    std::uint64_t completed = 0;
    std::uint64_t total = 0;
    std::vector<LocalPreviewItem> items;
};
VANTOREL_RECORD(LocalPreviewProgress);

// ---------------------------------------------------------------------------------------------
// Preview cache

inline constexpr std::uint64_t preview_cache_standard_max_bytes = 805'306'368;            // 768 MiB
inline constexpr std::uint64_t preview_cache_standard_max_pairs = 3000;
inline constexpr std::uint64_t preview_cache_high_performance_max_bytes = 3'221'225'472;  // 3 GiB
inline constexpr std::uint64_t preview_cache_high_performance_max_pairs = 12000;
inline constexpr std::uint64_t preview_cache_safety_reserve_bytes = 5'368'709'120;        // 5 GiB

struct PreviewCacheStatus {
    std::string profile;  // "highPerformance" or "standard"
    std::uint64_t used_bytes = 0;
    std::uint64_t used_pairs = 0;
    std::uint64_t configured_max_bytes = 0;
    std::uint64_t effective_max_bytes = 0;
    std::uint64_t max_pairs = 0;
    std::optional<std::uint64_t> available_disk_bytes;
    std::uint64_t safety_reserve_bytes = preview_cache_safety_reserve_bytes;
};
VANTOREL_RECORD(PreviewCacheStatus);

// The status of a cache under `profile` ("highPerformance" exactly, anything else counts as
// "standard") holding `used_bytes` in `used_pairs` entries, on a disk with
// `available_disk_bytes` free (none when unknown). With a known free space the size limit in
// force is the smaller of the profile's limit and used + free - reserve (saturating at both
// ends); without one it is the profile's limit.
PreviewCacheStatus make_preview_cache_status(std::string_view profile, std::uint64_t used_bytes,
                                             std::uint64_t used_pairs,
                                             std::optional<std::uint64_t> available_disk_bytes);

// ---------------------------------------------------------------------------------------------
// 3ds Max bridge

// The bridge version this program deploys.
inline constexpr std::string_view max_bridge_bundled_version = "1.9.66";

// The heartbeat that the bridge script writes to status.json.
struct MaxBridgeRuntimeStatus {
    std::string bridge_version;
    std::uint32_t process_id = 0;
    bool running = false;
    bool rendering = false;
    std::uint64_t updated_at = 0;
    std::string max_version;
};
VANTOREL_RECORD(MaxBridgeRuntimeStatus);

// The bridge's answer to a material-slot export request (material-slot-import.result.json).
struct MaxMaterialSlotImportResult {
    std::string request_id;
    bool success = false;
    std::string name;
    std::string message;
};
VANTOREL_RECORD(MaxMaterialSlotImportResult);

// The cursor relative to the window's top-left corner.
struct MaxMaterialSlotDragPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
};
VANTOREL_RECORD(MaxMaterialSlotDragPosition);

// Payload of `max-material-slot-drag`.
struct MaxMaterialSlotDragEvent {
    std::string phase;  // "hover", "drop" or "leave"
    MaxMaterialSlotDragPosition position;
};
VANTOREL_RECORD(MaxMaterialSlotDragEvent);

// The bridge state of one detected 3ds Max version.
struct MaxBridgeStatus {
    std::string version;
    bool installed = false;
    std::string install_directory;
    std::string bridge_version;
    std::string bundled_version{max_bridge_bundled_version};
    bool updated = false;
    std::string update_error;
    bool update_available = false;
    bool requires_max_close = false;
    bool max_running = false;
    bool integrity_ok = false;
    std::string integrity_manifest_path;
};
VANTOREL_RECORD(MaxBridgeStatus);

// ---------------------------------------------------------------------------------------------
// Blender bridge

// The bridge add-on state of one Blender version.
struct BlenderBridgeStatus {
    std::string blender_version;
    bool installed = false;
    std::string install_directory;
    std::string bridge_version;
    std::string bundled_version;
    bool updated = false;
    std::string update_error;
    bool integrity_ok = false;
    std::string integrity_manifest_path;
};
VANTOREL_RECORD(BlenderBridgeStatus);

// ---------------------------------------------------------------------------------------------
// Keyboard shortcuts of the DCC programs

struct ShortcutItem {
    std::string category;
    std::string context;
    std::string action;
    std::string description;
    std::string shortcut;
    std::string command;
    std::string source;
    std::string source_kind;  // "builtin" or "plugin"
};
VANTOREL_RECORD(ShortcutItem);

struct ShortcutSnapshot {
    std::string workspace;
    std::string version;
    std::uint64_t fetched_at = 0;
    std::vector<ShortcutItem> items;
};
VANTOREL_RECORD(ShortcutSnapshot);

// Indented by two spaces: the stored snapshot files.
std::string serialize_shortcut_snapshot_pretty(const ShortcutSnapshot& snapshot);

// ---------------------------------------------------------------------------------------------
// Web API

// A JSON answer of the web account API. The payload is held with its object keys in ascending
// byte order and written that way.
struct ClientApiResponse {
    std::uint16_t status = 0;
    nlohmann::json payload;
};
VANTOREL_RECORD(ClientApiResponse);

}  // namespace vantorel
