// Ending a child process that this program started, together with everything it started.
#pragma once

#include "platform/tracked_process.hpp"

namespace vantorel::base {

// Ends the child's process tree while the child is still running, then ends the child itself
// and waits for it so that it is reaped. Never fails and reports nothing: a child that has
// ended already is only reaped (when that has not happened yet).
void kill_process_tree(const platform::TrackedProcess& child);

}  // namespace vantorel::base
