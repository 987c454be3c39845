// The front end's side of a Blender asset reorganisation: the preview of what a selection
// touches, the checked start of a run (locks, output folder, id, cancellation, clean-up after a
// failure that left the library as it was), its cancellation, the output-folder picker, and the
// undo of a finished reorganisation.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/blender_records.hpp"
#include "records/library_records.hpp"

namespace vantorel::platform {
class AppHandle;
}

namespace vantorel::dcc {

// The arguments of `reorganize_blender_assets`.
struct BlenderReorganizationRequest {
    std::vector<std::string> resource_ids;
    std::string name;
    std::string mode;  // "each", "catalog" or "merge"
    std::string run_id;
    std::optional<std::string> output_directory;  // absent or blank: the default folder
};

// The current records whose id was requested, in the order of `current` (a requested id counts
// once), when they are all Blender assets with an existing .blend file and one asset type.
std::expected<std::vector<LocalResourceFile>, std::string> select_reorganization_assets(
    const std::vector<LocalResourceFile>& current, const std::vector<std::string>& requested_ids);

// The body of `reorganize_blender_assets`: checks the request, holds the library access,
// BlenderLibraryJobLock and the library-busy flag for the whole run, registers the run for
// cancellation and, when the run fails before the library changed, removes its output folder.
std::expected<BlenderAssetReorganizationResult, std::string> start_blender_reorganization(
    const BlenderReorganizationRequest& request, platform::AppHandle* app);

// `{assets, sources: [{path, selectedCount, stillUsed, external}]}` for the selection; takes no
// lock and writes nothing.
std::expected<nlohmann::json, std::string> preview_blender_asset_selection(const std::vector<std::string>& resource_ids);

// Sets the cancel flag of the running reorganisation when its run id is exactly `run_id`; does
// nothing otherwise. Never waits for the run.
std::expected<void, std::string> cancel_blender_library_operation(std::string_view run_id);

// The folder picker for the output folder, owned by the current foreground window: the chosen
// folder, none when the user cancelled, or the picker's message.
std::expected<std::optional<std::string>, std::string> select_blender_asset_output_directory(platform::AppHandle& app);

// Undoes the reorganisation `id` of the active workspace: checks that nothing it produced or
// moved aside changed since, moves the recycled sources back, points the records at them again
// and marks the entry undone.
std::expected<void, std::string> undo_blender_asset_reorganization(std::string_view id);

// Test seams; each unset member keeps the real behaviour.
struct BlenderUndoSeams {
    // Moves a recycled source file back (a no-replace rename).
    std::function<std::expected<void, std::error_code>(const std::filesystem::path&, const std::filesystem::path&)>
        move_back;
};
void set_blender_undo_seams_for_test(std::optional<BlenderUndoSeams> seams);

}  // namespace vantorel::dcc
