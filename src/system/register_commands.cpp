#include "system/register_commands.hpp"

#include "commands/command_registry.hpp"
#include "system/input_method_guard.hpp"
#include "system/input_method_guard_commands.hpp"
#include "system/keyboard_layouts.hpp"
#include "system/system_log_export.hpp"
#include "base/blocking.hpp"

namespace vantorel::system {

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
}

}  // namespace vantorel::system
