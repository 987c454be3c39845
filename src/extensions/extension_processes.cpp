#include "extensions/extension_processes.hpp"

#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/shell.hpp"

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

bool start_process_thread(std::string name, std::move_only_function<void()> body) {
    if (platform::Runtime* runtime = platform::Runtime::current())
        return runtime->spawn_thread(std::move(name), [body = std::move(body)](std::stop_token) mutable { body(); });
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

}  // namespace vantorel::extensions
