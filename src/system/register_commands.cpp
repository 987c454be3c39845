#include "system/register_commands.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/blocking.hpp"
#include "commands/command_registry.hpp"
#include "system/configuration_image.hpp"
#include "system/dotnet_runtime.hpp"
#include "system/hardware_report.hpp"
#include "system/input_method_guard.hpp"
#include "system/input_method_guard_commands.hpp"
#include "system/keyboard_layouts.hpp"
#include "system/system_sources.hpp"
#include "system/temperature_snapshot.hpp"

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

    // The snapshots never fail: a failed task answers its record with the failure in `error`.
    registry.async("system_temperature_snapshot", {}, base::on_blocking_pool(&temperature_task_failure),
                   []() -> Result<SystemTemperatureSnapshot> {
                       return read_temperature_sensors(
                           ScopedSourcesForTest<TemperatureSources>::current_or(&machine_temperature_sources));
                   });
    registry.async("system_hardware_configuration", {}, base::on_blocking_pool(&hardware_task_failure),
                   []() -> Result<SystemHardwareConfiguration> {
                       return read_hardware_configuration(
                           ScopedSourcesForTest<HardwareSources>::current_or(&machine_hardware_sources));
                   });
    registry.async("save_system_configuration_image", {"pngBytes"}, base::on_blocking_pool("保存配置图片"),
                   [](std::vector<std::uint8_t> png_bytes, std::shared_ptr<platform::AppHandle> app) {
                       return save_system_configuration_image(*app, png_bytes);
                   });
    // It lists folders: off the window's thread.
    registry.sync("check_dotnet_desktop_runtime", {"requiredMajor"}, commands::sync_on_pool,
                  [](std::optional<std::uint32_t> required_major) -> Result<DotnetDesktopRuntimeStatus> {
                      return check_dotnet_desktop_runtime(
                          required_major, ScopedSourcesForTest<DotnetRuntimeFolders>::current_or([] {
                              return DotnetRuntimeFolders{dotnet_desktop_runtime_folders()};
                          }).folders);
                  });
}

}  // namespace vantorel::system
