// The program's background threads: the two long-running watchers that the setup sequence starts,
// and the window threads. All run on the application's runtime, which stops them at exit.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "platform/shell.hpp"
#include "preview/idle_render.hpp"
#include "system/shutdown_plan.hpp"

namespace vantorel::app {

using preview::IdleRenderState;
using system::ShutdownManagerState;

// Each starts one runtime thread running its watcher with the two values until the runtime stops.
// Never fail.
void spawn_idle_render_monitor(std::shared_ptr<platform::AppHandle> app, std::shared_ptr<IdleRenderState> state);
void spawn_shutdown_plan_monitor(std::shared_ptr<platform::AppHandle> app, std::shared_ptr<ShutdownManagerState> state);

// Starts a runtime thread that holds the application for its whole run and hands it to `body`
// with the runtime's stop token. False when no thread was started (the application is not
// shared, the runtime is shut down or the system refused a thread); then nothing runs.
using AppThreadBody = std::move_only_function<void(platform::AppHandle&, std::stop_token)>;
bool spawn_app_thread(platform::AppHandle& app, std::string name, AppThreadBody body);

}  // namespace vantorel::app
