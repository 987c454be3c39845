#include "dcc/register_commands.hpp"

#include <optional>
#include <vector>

#include "base/blocking.hpp"
#include "commands/command_registry.hpp"
#include "dcc/blender_release_install.hpp"
#include "dcc/blender_releases.hpp"
#include "dcc/blender_installations.hpp"
#include "dcc/max_installations.hpp"

namespace vantorel::dcc {

void register_commands(commands::CommandRegistry& registry) {
    registry.sync("detect_max_installs", {"refresh"}, commands::sync_on_pool,
                  [](bool refresh) -> commands::Result<std::vector<MaxInstallation>> {
                      return cached_max_installations(refresh);
                  });
    // A refresh lists the search roots and every fixed disk's top level: never on the window's thread.
    registry.sync("detect_blender_installs", {"refresh"}, commands::sync_on_pool,
                  [](std::optional<bool> refresh) -> commands::Result<std::vector<BlenderInstallation>> {
                      return cached_blender_installations(refresh.value_or(false));
                  });
    // A failed blocking task answers its cause alone.
    registry.async("list_blender_downloads", {},
                   base::on_blocking_pool([](const std::string& cause) { return std::unexpected(cause); }),
                   []() -> commands::Result<std::vector<BlenderRelease>> { return list_official_blender_releases(); });
    registry.async("install_blender_version", {"version"},
                   base::on_blocking_pool([](const std::string& cause) { return std::unexpected(cause); }),
                   [](platform::WindowPtr, std::string version,
                      std::shared_ptr<platform::AppHandle> app) -> commands::Result<BlenderInstallOutcome> {
                       const BlenderProgressSink emit = [&app](const DownloadProgress& progress) {
                           app->emit(blender_download_progress_event, json::to_compact(progress));
                       };
                       return install_blender_release(emit, version);
                   });
}

}  // namespace vantorel::dcc
