/*
 * Binds the command names called by the front end to this module's functions, with their argument
 * names and where they run. Synchronous commands that may take long carry the pool marker;
 * asynchronous ones either go through the blocking pool with an answer for a failed task, or are
 * coroutines that enter the pool themselves. Handlers stay thin: they pick the app handle, shared
 * state or sources and pass the arguments on. Argument names are listed in the order of the
 * handler's leading parameters.
 */
#include "system/register_commands.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/blocking.hpp"
#include "base/file_utils.hpp"
#include "commands/command_registry.hpp"
#include "preview/idle_render.hpp"
#include "system/configuration_image.hpp"
#include "system/dotnet_runtime.hpp"
#include "system/hardware_report.hpp"
#include "system/input_method_guard.hpp"
#include "system/input_method_guard_commands.hpp"
#include "system/keyboard_layouts.hpp"
#include "system/performance_snapshot.hpp"
#include "system/shutdown_plan.hpp"
#include "system/software_caches.hpp"
#include "system/system_activity.hpp"
#include "system/system_log_export.hpp"
#include "system/system_sources.hpp"
#include "system/temperature_snapshot.hpp"

namespace vantorel::system {

namespace {

// The cache commands answer a failed task with their record: the start time and the failure in
// `error`, never a message string.
template <class Record, class Body>
commands::Task<Record> cache_task(std::string_view task_name, std::uint64_t Record::*stamp, Body body) {
    // The time is taken before the work goes to the pool, so success and failure report the same
    // start. The task name is held as a view across the co_await and must outlive the task; the
    // callers pass string literals.
    const std::uint64_t at = base::unix_time_seconds();
    // The work owns its body and its copy of the time, since it runs on another thread.
    auto work = [at, body = std::move(body)] { return body(at); };
    auto record = co_await base::run_blocking(std::move(work));
    if (record) co_return std::move(*record);
    Record failed;
    // The member pointer lets one template serve both records, whose time fields differ:
    // `scanned_at` and `cleaned_at`.
    failed.*stamp = at;
    failed.error = base::thread_failure_message(task_name, record.error());
    co_return failed;
}

commands::Task<SoftwareCacheScan> scan_caches() {
    // Returns the coroutine of cache_task without being one itself; the lambda is taken by value
    // and so lives in that coroutine's frame.
    return cache_task<SoftwareCacheScan>("扫描软件缓存", &SoftwareCacheScan::scanned_at,
                                         [](std::uint64_t at) { return scan_software_caches(at); });
}

commands::Task<SoftwareCacheCleanResult> clean_caches(std::vector<std::string> keys) {
    // The keys are moved into the lambda, so the list stays alive until the pool has finished
    // cleaning.
    return cache_task<SoftwareCacheCleanResult>(
        "清理软件缓存", &SoftwareCacheCleanResult::cleaned_at,
        [keys = std::move(keys)](std::uint64_t at) { return clean_software_caches(keys, at); });
}

}  // namespace


// The two samplers are parameters, so the same command names and failure answers can be registered
// over other readings.
void register_snapshot_commands(commands::CommandRegistry& registry, std::function<SystemIdleSnapshot()> idle,
                                std::function<SystemPerformanceSnapshot()> performance) {
    using commands::Result;
    // A failed task still answers: a busy machine, or neutral values.
    registry.async("system_idle_snapshot", {},
                   base::on_blocking_pool([](const std::string&) { return failed_idle_snapshot(); }),
                   [idle = std::move(idle)]() -> Result<SystemIdleSnapshot> { return idle(); });
    registry.async("system_performance_snapshot", {}, base::on_blocking_pool([](const std::string&) {
                       // The clock is read when the failure is answered, not when the snapshot was
                       // requested.
                       return failed_performance_snapshot(base::unix_time_seconds());
                   }),
                   [performance = std::move(performance)]() -> Result<SystemPerformanceSnapshot> { return performance(); });
}

// Registers the module's full set of commands, taking in the two snapshot commands through
// register_snapshot_commands with the live samplers.
void register_commands(commands::CommandRegistry& registry) {
    using commands::Result;
    using platform::State;
    // The input-method guard reads english-lock.json at every step: on the blocking pool.
    registry.sync("toggle_input_method_guard", {}, commands::sync_on_pool,
                  [](platform::AppHandle& app) -> Result<InputMethodGuardStatus> { return toggle_input_method_guard(app); });
    // Unlike the toggle, this one names the state wanted, so the caller need not know the current
    // one.
    registry.sync("set_input_method_guard_enabled", {"enabled"}, commands::sync_on_pool,
                  [](bool enabled, platform::AppHandle& app) -> Result<InputMethodGuardStatus> {
                      return set_input_method_guard_enabled(app, enabled);
                  });
    registry.sync("input_method_guard_status", {}, commands::sync_on_pool,
                  []() -> Result<InputMethodGuardStatus> { return input_method_guard_status(); });
    registry.sync("list_input_method_guard_layouts", {}, commands::sync_on_pool,
                  []() -> Result<std::vector<InputMethodLayout>> { return list_keyboard_layouts(); });
    // The setter's result is returned unchanged, so a refusal keeps its own message.
    registry.sync("set_input_method_guard_target", {"inputMethodId"}, commands::sync_on_pool,
                  [](std::string input_method_id) { return set_input_method_guard_target(input_method_id); });
    registry.sync("set_input_method_guard_chinese_target", {"inputMethodId"}, commands::sync_on_pool,
                  [](std::string input_method_id) { return set_input_method_guard_chinese_target(input_method_id); });

    // The snapshots never fail: a failed task answers its record with the failure in `error`.
    registry.async("system_temperature_snapshot", {}, base::on_blocking_pool(&temperature_task_failure),
                   []() -> Result<SystemTemperatureSnapshot> {
                       // The sources are chosen when the command runs, not when it is registered;
                       // the machine's own serve when no others are in place.
                       return read_temperature_sensors(
                           ScopedSourcesForTest<TemperatureSources>::current_or(&machine_temperature_sources));
                   });
    registry.async("system_hardware_configuration", {}, base::on_blocking_pool(&hardware_task_failure),
                   []() -> Result<SystemHardwareConfiguration> {
                       return read_hardware_configuration(
                           ScopedSourcesForTest<HardwareSources>::current_or(&machine_hardware_sources));
                   });
    // The handler shares ownership of the app handle, which keeps it alive while the image is
    // saved on the pool.
    registry.async("save_system_configuration_image", {"pngBytes"}, base::on_blocking_pool("保存配置图片"),
                   [](std::vector<std::uint8_t> png_bytes, std::shared_ptr<platform::AppHandle> app) {
                       return save_system_configuration_image(*app, png_bytes);
                   });
    // It lists folders: off the window's thread.
    registry.sync("check_dotnet_desktop_runtime", {"requiredMajor"}, commands::sync_on_pool,
                  [](std::optional<std::uint32_t> required_major) -> Result<DotnetDesktopRuntimeStatus> {
                      // The required major version is optional and passed on as received; the
                      // check itself deals with its absence.
                      return check_dotnet_desktop_runtime(
                          required_major, ScopedSourcesForTest<DotnetRuntimeFolders>::current_or([] {
                              // The folder list is wrapped in a struct of its own, giving the
                              // source lookup a distinct type to select by, and is unwrapped again
                              // for the call.
                              return DotnetRuntimeFolders{dotnet_desktop_runtime_folders()};
                          }).folders);
                  });

    // Shutdown plans. The event goes to every window, so the calling window itself is not used.
    // Scheduling, arming (which samples render activity for about a second) and cancelling run a
    // program or take a snapshot: on the blocking pool.
    registry.sync("get_shutdown_plan", {},
                  [](State<ShutdownManagerState> state) -> Result<ShutdownPlan> { return get_shutdown_plan(*state); });
    // Scheduling, arming, cancelling and reading the plan all work on ShutdownManagerState, so a
    // change to that state touches all four commands.
    registry.sync("schedule_system_shutdown", {"delaySeconds", "mode"}, commands::sync_on_pool,
                  [](std::uint64_t delay_seconds, std::string mode, platform::WindowPtr, platform::AppHandle& app,
                     State<ShutdownManagerState> state) -> Result<ShutdownPlan> {
                      // The mode is handed on as received; nothing is checked at this layer, and
                      // the same holds for the condition below.
                      return schedule_system_shutdown(app, *state, delay_seconds, mode);
                  });
    registry.sync("arm_render_shutdown", {"condition"}, commands::sync_on_pool,
                  [](std::string condition, platform::WindowPtr, platform::AppHandle& app,
                     State<ShutdownManagerState> state) -> Result<ShutdownPlan> {
                      return arm_render_shutdown(app, *state, condition);
                  });
    registry.sync("cancel_system_shutdown", {}, commands::sync_on_pool,
                  [](platform::WindowPtr, platform::AppHandle& app, State<ShutdownManagerState> state) -> Result<ShutdownPlan> {
                      return cancel_system_shutdown(app, *state);
                  });

    // Lambdas are needed here: collect_system_performance_snapshot is overloaded, so its bare name
    // would be ambiguous as a std::function argument.
    register_snapshot_commands(registry, [] { return sample_system_activity(); },
                               [] { return collect_system_performance_snapshot(); });
    // This needs no pool: it stores one flag and returns, without waiting for any rendering to
    // start or stop.
    registry.sync("set_idle_render_enabled", {"enabled"},
                  [](bool enabled, State<preview::IdleRenderState> state) -> Result<> {
                      state->enabled.store(enabled);
                      return {};
                  });
    // A missing `minutes` reaches the export as an empty optional, so the default range is decided
    // there.
    registry.async("export_recent_system_logs", {"minutes"}, base::on_blocking_pool("系统日志提取"),
                   [](std::optional<std::uint32_t> minutes) -> Result<SystemLogExportResult> {
                       return export_system_logs(minutes);
                   });
    // The cache commands are registered without on_blocking_pool, because cache_task enters the
    // pool itself and needs the start time for its failure record.
    registry.async("scan_software_caches", {}, &scan_caches);
    registry.async("clean_software_caches", {"keys"}, &clean_caches);
}

}  // namespace vantorel::system
