#include "extensions/tool_processes.hpp"

#include "base/process_helpers.hpp"

namespace vantorel::extensions {

void end_process_tree_by_pid(const platform::TrackedProcess& process) { base::kill_process_tree(process); }

}  // namespace vantorel::extensions
