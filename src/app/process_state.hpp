// Process-wide shared objects whose content belongs to no other subsystem.
//
// Each is created empty by whichever thread uses it first (threads that arrive meanwhile wait),
// lives until the process ends and is never replaced; each accessor answers a reference to it.
// The subsystems that use an object own the rules for changing its value. A poisoned lock is
// never repaired: the user of the object reports its own failure text or skips its work, and
// `poison_for_test()` of each lock makes those paths reachable in tests.
//
// Objects of the same kind kept elsewhere: ResourceLibraryLock (app/shared_state.hpp),
// LibraryMigrationLock (app/library_access.hpp), NetworkTaskLimiter (app/network_limiter.hpp),
// the HTTP clients (app/http_clients.hpp), DragImageIcon (app/drag_image_icon.hpp),
// HardwareNames (app/hardware_names.hpp), SqliteVecRegistration (app/sqlite_vec.hpp),
// MaterialSlotDragWatcherStart (app/material_slot_drag_watcher.hpp), and the caches whose
// content is another subsystem's, in that subsystem's folder.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/guarded.hpp"
#include "platform/tracked_process.hpp"
#include "records/library_records.hpp"

namespace vantorel::app {

// ---------------------------------------------------------------------------------------------
// Locks that guard no value.

// RenderQueueFileLock: reading and writing resource-render-queue.json.
GuardedLock& render_queue_file_lock();
// ExtractionCacheLock: the extraction cache of model ZIP packages (one extraction at a time).
GuardedLock& extraction_cache_lock();
// MaxPreviewSceneLock: download and installation of the 3ds Max material preview scene.
GuardedLock& max_preview_scene_lock();

// ---------------------------------------------------------------------------------------------
// Mutex-guarded values, all created empty.

// ResourceDatabaseConnections: library database path -> that database's own open lock, held
// only while a connection to it is opened and prepared.
using DatabaseOpenLocks = std::map<std::string, std::shared_ptr<GuardedLock>>;
Guarded<DatabaseOpenLocks>& resource_database_connections();

// PreparedDatabasePaths: library databases whose journal settings and schema were prepared in
// this process.
Guarded<std::set<std::string>>& prepared_database_paths();

// ResourceRecordCache: library database path -> the resource records read from it.
using ResourceRecordsByDatabase = std::map<std::string, std::vector<LocalResourceFile>>;
Guarded<ResourceRecordsByDatabase>& resource_record_cache();

// InspirationMigrationCheckedPaths: library folders whose inspiration-resource migration was
// checked in this process.
Guarded<std::set<std::string>>& inspiration_migration_checked_paths();

// LibraryLayoutRootCache: the last library root whose folder layout was prepared.
Guarded<std::string>& library_layout_root_cache();

// ActiveRenderWorkspace: the workspace a render-queue run is under way for, if any.
Guarded<std::optional<std::string>>& active_render_workspace();

// LocalResourcePerformanceSamples: the newest timing samples (their users keep at most 80).
Guarded<std::deque<LocalResourcePerformanceSample>>& local_resource_performance_samples();

// One job of the material conversion worker, for an imported material record.
struct MaterialConversionJob {
    std::string resource_id;
    std::string workspace;                    // "max" or "blender"
    std::filesystem::path workspace_folder;   // the active workspace's folder
    std::filesystem::path asset_directory;
    std::filesystem::path file_path;
    std::string title;
};

// MaterialConversionQueue: the conversion jobs, first in first out.
Guarded<std::deque<MaterialConversionJob>>& material_conversion_queue();

// A window's outer rectangle in physical pixels.
struct WindowRectangle {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const WindowRectangle&) const = default;
};

// A point on the screen in physical pixels.
struct ScreenPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const ScreenPoint&) const = default;
};

// SingleScreenWindowState: the main window's outer rectangle when single-screen mode was entered.
Guarded<std::optional<WindowRectangle>>& single_screen_window_state();
// SingleScreenButtonPoint: the screen point of the single-screen button's centre.
Guarded<std::optional<ScreenPoint>>& single_screen_button_point();

// ClientAccessTokenCache: the client access token in memory.
Guarded<std::string>& client_access_token_cache();

// ToolExtensionProcesses: tool-extension id -> its running process. The process is held by a
// handle of its own, so an entry whose process has ended can never name a later process that
// was given the same id.
using TrackedProcesses = std::map<std::string, platform::TrackedProcess>;
Guarded<TrackedProcesses>& tool_extension_processes();

// CliToolTasks, two locks: tool id -> the process of its running task, and tool id -> whether
// the user asked the task to stop.
Guarded<TrackedProcesses>& cli_tool_task_processes();
Guarded<std::map<std::string, bool>>& cli_tool_stop_requests();

// ---------------------------------------------------------------------------------------------
// BridgeSessionToken: a text set once; later reads see that value.

class BridgeSessionToken {
public:
    // Stores `token` unless a token is set already; answers the token in force afterwards.
    std::string set_once(std::string token);
    std::optional<std::string> get() const;

private:
    mutable std::mutex mutex_;
    std::optional<std::string> token_;
};

BridgeSessionToken& bridge_session_token();

}  // namespace vantorel::app
