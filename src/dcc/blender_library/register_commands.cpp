#include "dcc/blender_library/register_commands.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/blocking.hpp"
#include "commands/command_registry.hpp"
#include "dcc/blender_library/blender_reorganization.hpp"
#include "dcc/blender_library/blender_reorganization_commands.hpp"

namespace vantorel::dcc {

namespace {

// The Blender asset reorganisation, its history and its undo.
void register_blender_reorganization_commands(commands::CommandRegistry& registry) {
    // Reads every history file and the library's records.
    registry.sync("blender_asset_reorganization_history", {}, commands::sync_on_pool,
                  []() -> commands::Result<nlohmann::json> { return blender_asset_reorganization_history(); });
    // Runs Blender; a failed blocking task answers its own text.
    registry.async("reorganize_blender_assets", {"resourceIds", "name", "mode", "runId", "outputDirectory"},
                   base::on_blocking_pool([](const std::string& cause) { return std::unexpected(cause); }),
                   [](std::vector<std::string> ids, std::string name, std::string mode, std::string run_id,
                      std::optional<std::string> output_directory,
                      std::shared_ptr<platform::AppHandle> app) -> commands::Result<BlenderAssetReorganizationResult> {
                       return start_blender_reorganization({std::move(ids), std::move(name), std::move(mode),
                                                            std::move(run_id), std::move(output_directory)},
                                                           app.get());
                   });
    // Reads the library records and canonicalises their files.
    registry.sync("preview_blender_asset_selection", {"resourceIds"}, commands::sync_on_pool,
                  [](std::vector<std::string> ids) -> commands::Result<nlohmann::json> {
                      return preview_blender_asset_selection(ids);
                  });
    // Only sets the running reorganisation's flag: answers at once.
    registry.sync("cancel_blender_library_operation", {"runId"}, [](std::string run_id) -> commands::Result<> {
        return cancel_blender_library_operation(run_id);
    });
    // The picker blocks until it closes.
    registry.sync("select_blender_asset_output_directory", {}, commands::sync_on_pool,
                  [](platform::AppHandle& app) -> commands::Result<std::optional<std::string>> {
                      return select_blender_asset_output_directory(app);
                  });
    // Moves files back and rewrites the library records.
    registry.sync("undo_blender_asset_reorganization", {"id"}, commands::sync_on_pool,
                  [](std::string id) -> commands::Result<> { return undo_blender_asset_reorganization(id); });
}

}  // namespace

void register_blender_library_commands(commands::CommandRegistry& registry) {
    register_blender_reorganization_commands(registry);
}

}  // namespace vantorel::dcc
