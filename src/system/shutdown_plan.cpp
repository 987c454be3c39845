#include "system/shutdown_plan.hpp"

#include <chrono>

#include "platform/shell.hpp"

namespace vantorel::system {

void shutdown_plan_watcher(std::shared_ptr<platform::AppHandle> app, std::shared_ptr<ShutdownManagerState> state,
                           std::stop_token stop) {
    (void)app;
    while (platform::wait_unless_stopped(stop, std::chrono::seconds(shutdown_plan_check_seconds))) {
        // A poisoned plan is skipped; an inactive one needs nothing.
        auto plan = state->plan->lock();
        if (!plan || !(*plan)->active) continue;
    }
}

}  // namespace vantorel::system
