// The running processes of tool extensions and command-line tool tasks.//
// Each is created empty by whichever thread uses it first (threads that arrive meanwhile wait),
// lives until the process ends and is never replaced; each accessor answers a reference to it. A
// poisoned lock is never repaired: its user reports its own failure text or skips its work, and
// `poison_for_test()` of each lock makes those paths reachable in tests.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/guarded.hpp"
#include "platform/tracked_process.hpp"

namespace vantorel::extensions {

// ToolExtensionProcesses: tool-extension id -> its running process. The process is held by a
// handle of its own, so an entry whose process has ended can never name a later process that
// was given the same id.
using TrackedProcesses = std::map<std::string, platform::TrackedProcess>;

Guarded<TrackedProcesses>& tool_extension_processes();

// CliToolTasks, two locks: tool id -> the process of its running task, and tool id -> whether
// the user asked the task to stop.
Guarded<TrackedProcesses>& cli_tool_task_processes();

Guarded<std::map<std::string, bool>>& cli_tool_stop_requests();

// Runs `body` (a pipe reader or the wait for a process of a tool extension or CLI tool task) on a
// thread that the runtime of the calling thread owns: at exit, once the processes are ended, the
// runtime joins it with its other threads, so none is left running while the program's statics
// go. Outside a runtime (tools, tests) it runs on a thread of its own that ends with its process.
// False when the runtime takes no more threads (it is shutting down); `body` is then dropped.
bool start_process_thread(std::string name, std::move_only_function<void()> body);

}  // namespace vantorel::extensions
