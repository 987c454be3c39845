#include "extensions/extension_processes.hpp"

#include <utility>

namespace vantorel::extensions {

Guarded<TrackedProcesses>& tool_extension_processes() {
    static Guarded<TrackedProcesses> value;
    return value;
}

Guarded<TrackedProcesses>& cli_tool_task_processes() {
    static Guarded<TrackedProcesses> value;
    return value;
}

Guarded<std::map<std::string, bool>>& cli_tool_stop_requests() {
    static Guarded<std::map<std::string, bool>> value;
    return value;
}

}  // namespace vantorel::extensions
