// The render queue file lock, taken for the length of one call the way the program's callers
// take it. A poisoned lock is taken all the same, for tests that look at what a failure left.
#pragma once

#include "preview/files/preview_states.hpp"

namespace vantorel::test {

inline GuardedLock::Lock queue_lock() { return preview::render_queue_file_lock().lock_ignoring_poison(); }

}  // namespace vantorel::test
