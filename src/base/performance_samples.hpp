// The timing samples of library queries and preview work, shared by both.//
// Each is created empty by whichever thread uses it first (threads that arrive meanwhile wait),
// lives until the process ends and is never replaced; each accessor answers a reference to it. A
// poisoned lock is never repaired: its user reports its own failure text or skips its work, and
// `poison_for_test()` of each lock makes those paths reachable in tests.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/guarded.hpp"
#include "records/library_records.hpp"

namespace vantorel::base {

// LocalResourcePerformanceSamples: the newest timing samples (their users keep at most 80).
Guarded<std::deque<LocalResourcePerformanceSample>>& local_resource_performance_samples();

}  // namespace vantorel::base
