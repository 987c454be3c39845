#include "system/shutdown_plan.hpp"

#include <chrono>
#include <thread>

namespace vantorel::system {

void shutdown_plan_watcher(std::shared_ptr<platform::AppHandle> app, std::shared_ptr<ShutdownManagerState> state) {
    (void)app;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(shutdown_plan_check_seconds));
        // A poisoned plan is skipped; an inactive one needs nothing.
        auto plan = state->plan->lock();
        if (!plan || !(*plan)->active) continue;
    }
}

}  // namespace vantorel::system
