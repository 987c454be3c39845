/*
 * Hands out one process-wide instance of each shared lock, cache, queue and process table by
 * reference, so that separate subsystems meet on the same object. The accessors take no lock on
 * the value; a caller locks the returned object around its own read or change. The bridge token
 * differs: its class locks inside its own methods and gives out copies.
 */
#include "app/process_state.hpp"

#include <utility>

namespace vantorel::app {

// Function-local statics: created by the first caller, other callers wait for the creation.

GuardedLock& render_queue_file_lock() {
    static GuardedLock lock;
    return lock;
}

GuardedLock& extraction_cache_lock() {
    static GuardedLock lock;
    return lock;
}

GuardedLock& max_preview_scene_lock() {
    static GuardedLock lock;
    return lock;
}

Guarded<DatabaseOpenLocks>& resource_database_connections() {
    // Holding each open lock by shared_ptr lets a caller copy it out, release the map and then
    // wait on that one database alone.
    static Guarded<DatabaseOpenLocks> value;
    return value;
}

Guarded<std::set<std::string>>& prepared_database_paths() {
    static Guarded<std::set<std::string>> value;
    return value;
}

Guarded<ResourceRecordsByDatabase>& resource_record_cache() {
    static Guarded<ResourceRecordsByDatabase> value;
    return value;
}

Guarded<std::set<std::string>>& inspiration_migration_checked_paths() {
    static Guarded<std::set<std::string>> value;
    return value;
}

Guarded<std::string>& library_layout_root_cache() {
    static Guarded<std::string> value;
    return value;
}

Guarded<std::optional<std::string>>& active_render_workspace() {
    // No value means no run, which stays distinct from a run whose workspace text is empty.
    static Guarded<std::optional<std::string>> value;
    return value;
}

Guarded<std::deque<LocalResourcePerformanceSample>>& local_resource_performance_samples() {
    static Guarded<std::deque<LocalResourcePerformanceSample>> value;
    return value;
}

Guarded<std::deque<MaterialConversionJob>>& material_conversion_queue() {
    static Guarded<std::deque<MaterialConversionJob>> value;
    return value;
}

Guarded<std::optional<WindowRectangle>>& single_screen_window_state() {
    static Guarded<std::optional<WindowRectangle>> value;
    return value;
}

Guarded<std::optional<ScreenPoint>>& single_screen_button_point() {
    static Guarded<std::optional<ScreenPoint>> value;
    return value;
}

Guarded<std::string>& client_access_token_cache() {
    static Guarded<std::string> value;
    return value;
}

Guarded<TrackedProcesses>& tool_extension_processes() {
    static Guarded<TrackedProcesses> value;
    return value;
}

Guarded<TrackedProcesses>& cli_tool_task_processes() {
    static Guarded<TrackedProcesses> value;
    return value;
}

Guarded<std::map<std::string, bool>>& cli_tool_stop_requests() {
    // Locked apart from the process map, so reading both gives two moments, not one snapshot.
    static Guarded<std::map<std::string, bool>> value;
    return value;
}

std::string BridgeSessionToken::set_once(std::string token) {
    std::lock_guard lock(mutex_);
    // Test and store happen under one lock, so racing callers agree: after set_once("a"),
    // set_once("b") changes nothing and also answers "a".
    if (!token_) token_ = std::move(token);
    return *token_;
}

std::optional<std::string> BridgeSessionToken::get() const {
    std::lock_guard lock(mutex_);
    return token_;
}

BridgeSessionToken& bridge_session_token() {
    static BridgeSessionToken token;
    return token;
}

}  // namespace vantorel::app
