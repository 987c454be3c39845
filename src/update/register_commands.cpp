#include "update/register_commands.hpp"

#include <memory>
#include <optional>
#include <string>

#include "base/blocking.hpp"
#include "commands/command_registry.hpp"
#include "platform/shell.hpp"
#include "update/native_core.hpp"
#include "update/update_download.hpp"
#include "update/update_install_result.hpp"
#include "update/update_launch.hpp"

namespace vantorel::update {

void register_commands(commands::CommandRegistry& registry) {
    // Checks and copies component files: on the blocking pool, never on the window's thread.
    registry.sync("repair_shared_native_component", {}, commands::sync_on_pool,
                  []() -> commands::Result<> { return repair_shared_native_component(); });
    // A network slot first, then the download, all on the blocking pool; progress to every window.
    registry.async("download_update_file",
                   {"url", "filename", "id", "expectedSha256", "expectedVersion", "signature", "keyId",
                    "signatureAlgorithm"},
                   base::on_blocking_pool("更新包下载"),
                   [](platform::WindowPtr /*window*/, std::string url, std::string filename, std::string id, std::string expected_sha256,
                      std::string expected_version, std::string signature, std::string key_id,
                      std::string signature_algorithm,
                      std::shared_ptr<platform::AppHandle> app) -> commands::Result<std::string> {
                       return run_update_download_task({url, filename, id, expected_sha256, expected_version,
                                                        signature, key_id, signature_algorithm},
                                                       std::move(app), program_update_download_settings());
                   });
    // Hashes the package and waits for the helper's start: on the blocking pool.
    registry.sync("launch_update_installer",
                  {"path", "expectedSha256", "expectedVersion", "signature", "keyId", "signatureAlgorithm",
                   "allowDowngrade", "repairMode"},
                  commands::sync_on_pool,
                  [](std::string path, std::string expected_sha256, std::string expected_version, std::string signature,
                     std::string key_id, std::string signature_algorithm, bool allow_downgrade,
                     std::optional<bool> repair_mode, std::shared_ptr<platform::AppHandle> app) -> commands::Result<> {
                      auto environment = program_update_launch_environment();
                      environment.start_exit = [app] {
                          // Without a runtime thread (the program is already ending) the exit
                          // runs here, on the pool thread.
                          if (!app->runtime().spawn_thread(
                                  "update exit", [app](std::stop_token) { exit_after_update_helper_start(*app); }))
                              exit_after_update_helper_start(*app);
                      };
                      return launch_update_installer({std::move(path), std::move(expected_sha256),
                                                      std::move(expected_version), std::move(signature),
                                                      std::move(key_id), std::move(signature_algorithm),
                                                      allow_downgrade, repair_mode.value_or(false)},
                                                     environment);
                  });
    registry.sync("take_update_install_result", {}, commands::sync_on_pool,
                  []() -> commands::Result<std::optional<UpdateInstallResult>> {
                      return take_update_install_result();
                  });
}

}  // namespace vantorel::update
