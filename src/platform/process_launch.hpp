// Starting child processes and ending them with everything they started.
//
// A child is started from an argument vector (never a shell command line) by the program's full
// path, in a process group of its own, with standard input from /dev/null and its output either
// captured through pipes or discarded. It is returned as a TrackedProcess, so that waiting for
// it, signalling it and ending its tree always reach that exact process: once it has ended
// nothing is sent to its old process id or group any more.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/tracked_process.hpp"
#include "platform/unique_fd.hpp"

namespace vantorel::platform {

enum class ChildOutput {
    Discard,  // standard output and standard error go to /dev/null
    Capture,  // each goes to a pipe whose reading end the caller gets
};

struct ProcessLaunch {
    std::filesystem::path program;       // executed as given; never looked up in PATH
    std::vector<std::string> arguments;  // after the program's name (argv[1] onwards)
    ChildOutput output = ChildOutput::Discard;
    std::optional<std::filesystem::path> working_directory;
    // Variables set on top of the inherited environment (name, value), replacing inherited ones
    // of the same name; a later entry of a name wins.
    std::vector<std::pair<std::string, std::string>> environment{};
    // A session of its own (which it leads, with a process group of the same id) instead of only
    // a group: closing the terminal or ending the session this program runs in leaves it running.
    bool new_session = false;
};

struct StartedProcess {
    TrackedProcess process;
    UniqueFd stdout_pipe;  // reading ends; valid with ChildOutput::Capture only
    UniqueFd stderr_pipe;
};

// Why a start failed: the system's error number and its text.
struct StartFailure {
    int error = 0;
    std::string message;
};

std::expected<StartedProcess, StartFailure> start_process(const ProcessLaunch& launch);

// Waits until the process has ended and reaps it (it must be a child of this process). Answers
// its exit status, or 128 + the signal number when a signal ended it; the system's text when
// it cannot be waited for (for example because it was reaped already).
std::expected<int, std::string> wait_for_exit(const TrackedProcess& process);

// Asks without waiting whether the process has ended; when it has, reaps it and answers its exit
// status as wait_for_exit does, none while it runs. The system's text when the question cannot
// be asked (for example because it was reaped already).
std::expected<std::optional<int>, std::string> try_wait_for_exit(const TrackedProcess& process);

// Sends `signal` to exactly this process while it has not ended; false when nothing was sent.
bool signal_process(const TrackedProcess& process, int signal);

// Ends the process and every process it started, while it is still running; does nothing once
// it has ended (its id and group may belong to others by then). The process is frozen first so
// that it cannot start more children, its descendants are found through the parent links in
// /proc (each frozen as it is found), then the process group and every descendant are killed.
// The process itself is killed too but not reaped: that is its owner's wait.
void kill_process_tree(const TrackedProcess& process);

// kill_process_tree, then ends the process itself and reaps it. Never fails and reports nothing:
// a process that has ended already is only reaped (when that has not happened yet).
void end_process_tree(const TrackedProcess& process);

}  // namespace vantorel::platform
