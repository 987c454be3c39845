#include "base/process_helpers.hpp"

#include <signal.h>

#include "platform/process_launch.hpp"

namespace vantorel::base {

void kill_process_tree(const platform::TrackedProcess& child) {
    platform::kill_process_tree(child);
    // The child may have ended already, which is what is wanted; the wait only reaps it, and how
    // it ended is of no use to anybody.
    (void)platform::signal_process(child, SIGKILL);
    (void)platform::wait_for_exit(child);
}

}  // namespace vantorel::base
