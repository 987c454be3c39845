/*
 * Holds one process-wide sample queue in a function-local static, built on the first call.
 */
#include "base/performance_samples.hpp"

#include <utility>

namespace vantorel::base {

Guarded<std::deque<LocalResourcePerformanceSample>>& local_resource_performance_samples() {
    static Guarded<std::deque<LocalResourcePerformanceSample>> value;
    return value;
}

}  // namespace vantorel::base
