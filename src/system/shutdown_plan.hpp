// Shutdown plans: the system shuts down at a chosen time, after a countdown, or once a render has
// finished. Four commands read and change the plan; a watcher thread turns a waiting render plan
// into a shutdown once the render has stopped and brings the main window forward in a shutdown's
// last minute. Every change is announced with `shutdown-plan-changed`. The system's own delayed
// shutdown does the shutting down, so a scheduled shutdown outlives the program.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/guarded.hpp"
#include "platform/shutdown_scheduler.hpp"
#include "records/system_records.hpp"

namespace vantorel::platform {
class AppHandle;
}

namespace vantorel::system {

// Managed state: the shutdown plan behind one lock (the empty plan at start) and what the commands
// and the watcher act through. The scheduler is the recording one unless the desktop program's
// start-up put the real one in place; the other members are only replaced by tests, before use.
struct ShutdownManagerState {
    std::shared_ptr<Guarded<ShutdownPlan>> plan = std::make_shared<Guarded<ShutdownPlan>>();
    std::shared_ptr<platform::ShutdownScheduler> scheduler = std::make_shared<platform::RecordingShutdownScheduler>();
    // The render activity the render conditions read (collect_system_performance_snapshot).
    std::function<SystemPerformanceSnapshot()> sample_render_activity;
    // Unix seconds (base::unix_time_seconds).
    std::function<std::uint64_t()> unix_seconds;

    ShutdownManagerState();
};

inline constexpr std::string_view shutdown_plan_changed_event = "shutdown-plan-changed";
inline constexpr std::string_view shutdown_plan_unavailable = "关机计划状态不可用";
// A cancel that found no pending shutdown (it was called off outside the program).
inline constexpr std::string_view shutdown_nothing_pending = "Windows 拒绝取消关机任务";
inline constexpr std::string_view shutdown_plan_comment = "Vantorel Manager 设置的关机计划";
inline constexpr std::uint64_t min_shutdown_delay_seconds = 60;
inline constexpr std::uint64_t max_shutdown_delay_seconds = 2'592'000;  // 30 days
// The shutdown a finished render leads to.
inline constexpr std::uint64_t render_complete_delay_seconds = 60;

// How often the watcher looks.
inline constexpr int shutdown_plan_check_seconds = 3;

// The render conditions: "max" (3ds Max 渲染, 4 quiet rounds), "blender" (Blender 渲染, 2) and
// "preview" (软件预览图渲染, 2), compared exactly. Any other text is labelled "渲染任务", needs 2
// rounds and never runs.
std::string_view render_condition_label(std::string_view condition);
std::uint8_t render_condition_rounds(std::string_view condition);
bool render_condition_running(std::string_view condition, const SystemPerformanceSnapshot& snapshot);

// Emits a copy of the plan as `shutdown-plan-changed` to every window, under the plan's lock;
// nothing when the lock is poisoned.
void emit_shutdown_plan_changed(platform::AppHandle& app, Guarded<ShutdownPlan>& plan);

// The current plan, or "关机计划状态不可用".
std::expected<ShutdownPlan, std::string> get_shutdown_plan(ShutdownManagerState& state);

// A shutdown after `delay_seconds` (60 to 2,592,000, checked before the mode) in the mode
// "scheduled" or "countdown". A pending timed plan's shutdown is aborted first; when that fails
// its text is answered and nothing changes. When the new shutdown then fails after such an abort
// the plan is reset to the empty plan and announced; the failure is answered.
std::expected<ShutdownPlan, std::string> schedule_system_shutdown(platform::AppHandle& app, ShutdownManagerState& state,
                                                                  std::uint64_t delay_seconds, std::string_view mode);

// A plan that waits for the render of `condition` ("max", "blender" or "preview") to end; refused
// when the render does not run now. A pending timed plan's shutdown is aborted first.
std::expected<ShutdownPlan, std::string> arm_render_shutdown(platform::AppHandle& app, ShutdownManagerState& state,
                                                             std::string_view condition);

// The empty plan; a pending timed plan's shutdown is aborted first (an armed render plan has none).
// When the system had no pending shutdown (called off outside the program) the plan stays and
// "Windows 拒绝取消关机任务" is answered. A plan's `targetAt` is when the system was actually told
// to shut down (a scheduler counting in minutes rounds the delay up).
std::expected<ShutdownPlan, std::string> cancel_system_shutdown(platform::AppHandle& app, ShutdownManagerState& state);

// One round of the watcher, after its wait: a waiting render plan samples its render and, after
// its number of quiet rounds in a row, becomes a shutdown in 60 s ("render-complete"); a timed
// plan in its last minute brings the main window forward once. No lock is held while the
// render is sampled or the scheduler runs; a plan replaced meanwhile is left alone. A poisoned
// plan skips the round.
void shutdown_plan_round(platform::AppHandle& app, ShutdownManagerState& state,
                         const std::function<void(platform::AppHandle&)>& show_main_window);

// Thread body: a round every 3 s (the first 3 s after the start), until `stop` is set.
void shutdown_plan_watcher(std::shared_ptr<platform::AppHandle> app, std::shared_ptr<ShutdownManagerState> state,
                           std::stop_token stop, std::function<void(platform::AppHandle&)> show_main_window);

}  // namespace vantorel::system
