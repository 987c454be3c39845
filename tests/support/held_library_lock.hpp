// The library lock, taken for the length of one call the way the program's callers take it. A
// poisoned lock is taken all the same, for tests that look at what a failure left.
#pragma once

#include "library/store/library_lock.hpp"

namespace vantorel::test {

inline GuardedLock::Lock library_lock() { return library::resource_library_lock().lock_ignoring_poison(); }

}  // namespace vantorel::test
