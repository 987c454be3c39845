// The two long-running watchers that the setup sequence starts.
#pragma once

#include <memory>

#include "platform/shell.hpp"
#include "preview/idle_render.hpp"
#include "system/shutdown_plan.hpp"

namespace vantorel::app {

using preview::IdleRenderState;
using system::ShutdownManagerState;

// Each starts one unnamed thread running its watcher with the two values and detaches it at once.
// Never fail.
void spawn_idle_render_monitor(std::shared_ptr<platform::AppHandle> app, std::shared_ptr<IdleRenderState> state);
void spawn_shutdown_plan_monitor(std::shared_ptr<platform::AppHandle> app, std::shared_ptr<ShutdownManagerState> state);

}  // namespace vantorel::app
