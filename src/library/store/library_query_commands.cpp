/*
 * Binds command names to the library's query, snapshot and refresh functions; each handler passes
 * its request straight on and returns the result or error text unchanged, so filtering, ordering
 * and caching stay in the functions called.
 */
#include "library/store/library_query_commands.hpp"

#include "commands/command_registry.hpp"
#include "library/store/library_query.hpp"
#include "library/store/library_refresh.hpp"
#include "library/store/library_snapshot.hpp"
#include "library/store/resource_queries.hpp"

namespace vantorel::library {

namespace {

// A body that ends abnormally answers the runtime's own text for it.
auto on_pool() {
    // The bare std::unexpected converts to the result type of whichever command failed, so one
    // helper serves them all.
    return base::on_blocking_pool([](const std::string& cause) { return std::unexpected(cause); });
}

}  // namespace

void register_library_query_commands(commands::CommandRegistry& registry) {
    // For all categories, a page ending past merged_query_window reads keys 2,500 rows further:
    // offset 9,900 with limit 200 ends at 10,100 and reads to 12,600, so following pages can reuse
    // the kept order.
    registry.async("query_local_resources", {"request"}, on_pool(),
                   [](LocalResourceQuery request) -> commands::Result<LocalResourceQueryPage> {
                       return run_local_resource_query(request);
                   });
    registry.async("query_local_resource_ids", {"request"}, on_pool(),
                   [](LocalResourceQuery request) -> commands::Result<std::vector<std::string>> {
                       return list_local_resource_ids(request);
                   });
    registry.async("get_local_resource_query_diagnostics", {"request"}, on_pool(),
                   [](LocalResourceQuery request) -> commands::Result<LocalResourceQueryDiagnostics> {
                       return run_query_diagnostics(request);
                   });
    // Copies samples under their lock without querying a database; a poisoned lock gives an empty
    // list, not an error.
    registry.sync("get_local_resource_performance_metrics", {}, []() -> commands::Result<LocalResourcePerformanceMetrics> {
        return LocalResourcePerformanceMetrics{read_recent_performance_samples()};
    });
    registry.async("get_local_resource_snapshot", {}, on_pool(),
                   []() -> commands::Result<LocalResourceSnapshot> { return get_local_resource_snapshot(); });
    registry.async("refresh_local_resource_snapshot", {}, on_pool(),
                   []() -> commands::Result<LocalResourceSnapshot> { return run_library_refresh(); });
    registry.sync("list_local_resource_files", {}, commands::sync_on_pool,
                  []() -> commands::Result<std::vector<LocalResourceFile>> { return list_local_resource_files(); });
}

}  // namespace vantorel::library
