// The shutdown plan shared by its commands and its watcher.
#pragma once

#include <memory>
#include <stop_token>

#include "platform/guarded.hpp"
#include "records/system_records.hpp"

namespace vantorel::platform {
class AppHandle;
}

namespace vantorel::system {

// Managed state: the shutdown plan behind one lock; the empty plan at start.
struct ShutdownManagerState {
    std::shared_ptr<Guarded<ShutdownPlan>> plan = std::make_shared<Guarded<ShutdownPlan>>();
};

// How often the watcher looks.
inline constexpr int shutdown_plan_check_seconds = 3;

// Thread body: runs until the process ends, reading the plan every 3 s. Acting on a plan (the
// render conditions, the scheduled shutdown) comes with the shutdown commands; until then a
// check only reads it.
// Runs until `stop` is set.
void shutdown_plan_watcher(std::shared_ptr<platform::AppHandle> app, std::shared_ptr<ShutdownManagerState> state,
                           std::stop_token stop);

}  // namespace vantorel::system
