/*
 * Forwards to the platform layer, which does the ending and reaping.
 */
#include "base/process_helpers.hpp"

#include "platform/process_launch.hpp"

namespace vantorel::base {

void kill_process_tree(const platform::TrackedProcess& child) { platform::end_process_tree(child); }

}  // namespace vantorel::base
