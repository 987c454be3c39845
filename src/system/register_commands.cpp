#include "system/register_commands.hpp"

#include "commands/command_registry.hpp"
#include "system/input_method_guard.hpp"
#include "system/input_method_guard_commands.hpp"
#include "system/keyboard_layouts.hpp"
#include "system/software_caches.hpp"
#include "system/system_log_export.hpp"
#include "system/unix_seconds.hpp"
#include "base/blocking.hpp"

namespace vantorel::system {

namespace {

// The cache commands answer a failed task with their record: the start time and the failure in
// `error`, never a message string.
template <class Record, class Body>
commands::Task<Record> cache_task(std::string_view task_name, std::uint64_t Record::*stamp, Body body) {
    const std::uint64_t at = unix_seconds_now();
    auto work = [at, body = std::move(body)] { return body(at); };
    auto record = co_await base::run_blocking(std::move(work));
    if (record) co_return std::move(*record);
    Record failed;
    failed.*stamp = at;
    failed.error = base::thread_failure_message(task_name, record.error());
    co_return failed;
}

commands::Task<SoftwareCacheScan> scan_caches() {
    return cache_task<SoftwareCacheScan>("扫描软件缓存", &SoftwareCacheScan::scanned_at,
                                         [](std::uint64_t at) { return scan_software_caches(at); });
}

commands::Task<SoftwareCacheCleanResult> clean_caches(std::vector<std::string> keys) {
    return cache_task<SoftwareCacheCleanResult>(
        "清理软件缓存", &SoftwareCacheCleanResult::cleaned_at,
        [keys = std::move(keys)](std::uint64_t at) { return clean_software_caches(keys, at); });
}

}  // namespace

void register_commands(commands::CommandRegistry& registry) {
    using commands::Result;
    // The input-method guard reads english-lock.json at every step: on the blocking pool.
    registry.sync("toggle_input_method_guard", {}, commands::sync_on_pool,
                  [](platform::AppHandle& app) -> Result<InputMethodGuardStatus> { return toggle_input_method_guard(app); });
    registry.sync("set_input_method_guard_enabled", {"enabled"}, commands::sync_on_pool,
                  [](bool enabled, platform::AppHandle& app) -> Result<InputMethodGuardStatus> {
                      return set_input_method_guard_enabled(app, enabled);
                  });
    registry.sync("input_method_guard_status", {}, commands::sync_on_pool,
                  []() -> Result<InputMethodGuardStatus> { return input_method_guard_status(); });
    registry.sync("list_input_method_guard_layouts", {}, commands::sync_on_pool,
                  []() -> Result<std::vector<InputMethodLayout>> { return list_keyboard_layouts(); });
    registry.sync("set_input_method_guard_target", {"inputMethodId"}, commands::sync_on_pool,
                  [](std::string input_method_id) { return set_input_method_guard_target(input_method_id); });
    registry.sync("set_input_method_guard_chinese_target", {"inputMethodId"}, commands::sync_on_pool,
                  [](std::string input_method_id) { return set_input_method_guard_chinese_target(input_method_id); });
    registry.async("export_recent_system_logs", {"minutes"}, base::on_blocking_pool("系统日志提取"),
                   [](std::optional<std::uint32_t> minutes) -> Result<SystemLogExportResult> {
                       return export_system_logs(minutes);
                   });
    registry.async("scan_software_caches", {}, &scan_caches);
    registry.async("clean_software_caches", {"keys"}, &clean_caches);
}

}  // namespace vantorel::system
