#include "extensions/tool_processes.hpp"

#include "app/process_helpers.hpp"

namespace vantorel::extensions {

void end_process_tree_by_pid(const platform::TrackedProcess& process) { app::kill_process_tree(process); }

}  // namespace vantorel::extensions
