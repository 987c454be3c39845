// The commands of the library query, snapshot and listing.
#pragma once

namespace vantorel::commands {
class CommandRegistry;
}

namespace vantorel::library {

// query_local_resources, query_local_resource_ids, get_local_resource_query_diagnostics,
// get_local_resource_performance_metrics, get_local_resource_snapshot,
// refresh_local_resource_snapshot and list_local_resource_files.
void register_library_query_commands(commands::CommandRegistry& registry);

}  // namespace vantorel::library
