/*
 * Holds each process-wide object in a function-local static, so it is built at the first call,
 * under the language's own synchronisation, and does not depend on the initialisation order of
 * other source files. Callers must keep the reference, since a copy would not share state.
 */
#include "library/store/library_states.hpp"

#include <utility>

namespace vantorel::library {

Guarded<DatabaseOpenLocks>& resource_database_connections() {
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

Guarded<std::deque<MaterialConversionJob>>& material_conversion_queue() {
    static Guarded<std::deque<MaterialConversionJob>> value;
    return value;
}

// Atomic, so it can be read without taking the lock of the conversion queue.
std::atomic<bool>& material_conversion_running() {
    static std::atomic<bool> value{false};
    return value;
}

Guarded<std::optional<BlenderLibraryRun>>& blender_library_run_registry() {
    static Guarded<std::optional<BlenderLibraryRun>> value;
    return value;
}

}  // namespace vantorel::library
