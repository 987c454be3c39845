#include "extensions/extension_processes.hpp"

#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/shell.hpp"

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
