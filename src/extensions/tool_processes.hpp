// Ending the process tree of a tool that this program started.
#pragma once

#include "platform/tracked_process.hpp"

namespace vantorel::extensions {

// Ends the tool's process and everything it started while the tool is still running, and reaps
// it. A process that has ended already is not signalled (its id may belong to another program by
// now). Never fails.
void end_process_tree_by_pid(const platform::TrackedProcess& process);

}  // namespace vantorel::extensions
