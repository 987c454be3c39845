#include "extensions/extension_processes.hpp"

#include <utility>

namespace vantorel::extensions {

// Never destroyed: a task's completion thread runs on its own and may still use them while the
// program's exit destroys its statics.

Guarded<TrackedProcesses>& tool_extension_processes() {
    static auto* const value = new Guarded<TrackedProcesses>;
    return *value;
}

Guarded<TrackedProcesses>& cli_tool_task_processes() {
    static auto* const value = new Guarded<TrackedProcesses>;
    return *value;
}

Guarded<std::map<std::string, bool>>& cli_tool_stop_requests() {
    static auto* const value = new Guarded<std::map<std::string, bool>>;
    return *value;
}

}  // namespace vantorel::extensions
