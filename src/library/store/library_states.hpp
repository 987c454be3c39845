// The library's process-wide objects: database connection locks, record caches, the queue of
// material conversions and the running Blender asset reorganisation.
//
// Each is created empty by whichever thread uses it first (threads that arrive meanwhile wait),
// lives until the process ends and is never replaced; each accessor answers a reference to it. A
// poisoned lock is never repaired: its user reports its own failure text or skips its work, and
// `poison_for_test()` of each lock makes those paths reachable in tests.
#pragma once

#include <atomic>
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
#include "records/library_records.hpp"

namespace vantorel::library {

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

// MaterialConversionRunning: true while a worker thread owns the conversion queue. The library
// root change refuses to start while it is set.
std::atomic<bool>& material_conversion_running();

// The running Blender asset reorganisation: the front end's run id and the cancel flag that the
// run's Blender job reads.
struct BlenderLibraryRun {
    std::string run_id;
    std::shared_ptr<std::atomic<bool>> cancel;
};

// BlenderLibraryRunRegistry: the one running reorganisation, or nothing. Held only briefly (to
// register, clear or cancel a run); taken after BlenderLibraryJobLock.
Guarded<std::optional<BlenderLibraryRun>>& blender_library_run_registry();

}  // namespace vantorel::library
