// Reorganising Blender assets into new .blend files: the run that has Blender write the files,
// checks what the job reports and what changed meanwhile, repoints the library records and moves
// the source files no record uses any more into the recovery folder; and the listing of the
// reorganisations that can still be undone, which repairs entries whose last write a run did not
// reach. Each step of a run is written to its history entry before the change it describes.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/library_context.hpp"
#include "records/blender_records.hpp"
#include "records/library_records.hpp"

namespace vantorel::platform {
class AppHandle;
}

namespace vantorel::dcc {

// One run, as the checked request prepares it. `records_written` is set by the run once the
// library records were replaced.
struct BlenderReorganizationRun {
    std::vector<LocalResourceFile> selected;  // all with a Blender asset
    std::string mode;                         // "each", "catalog" or "merge"
    std::string name;                         // the file name of "merge"
    std::filesystem::path output_dir;
    std::filesystem::path workspace_dir;
    std::shared_ptr<std::atomic<bool>> cancel;
    platform::AppHandle* app = nullptr;
    std::string run_id;
    std::vector<std::pair<std::string, std::string>> source_stamps;  // [file path, change stamp]
    bool outside = false;  // the output folder lies outside the workspace's Blender asset folder
    std::string id;
    bool records_written = false;
};

// The selected records by group key ("each": the resourceId, "catalog": the subcategory,
// "merge": one group under ""), keys in byte order, records in selection order.
std::map<std::string, std::vector<LocalResourceFile>> group_reorganization_records(
    const std::vector<LocalResourceFile>& selected, std::string_view mode);

// The `groups` of the "reorganize" job: per group in key order, `output` (the output folder
// joined with "<nnn>-<base>.blend", or "<base>.blend" for "merge") and its items (`resourceId`,
// `source` the blendPath, `name` the datablock, `kind` the Blender asset's kind).
nlohmann::json reorganization_groups(const std::map<std::string, std::vector<LocalResourceFile>>& groups,
                                     const std::vector<LocalResourceFile>& selected, std::string_view mode,
                                     std::string_view name, const std::filesystem::path& output_dir);

// Whether a record of the list refers to the path or, failing that, a library of the other
// workspace ("blender" or "max") of the context's root does.
bool path_still_in_use(const base::LibraryContext& context, const std::filesystem::path& path,
                       const std::vector<LocalResourceFile>& records);
bool path_still_in_use(const std::filesystem::path& path, const std::vector<LocalResourceFile>& records);

// The whole run; blocks until it has ended. The caller holds BlenderLibraryJobLock and the
// library access guard; the run takes resource_library_lock() (waiting) once Blender has ended
// and holds it to the end. The first failing step answers its message.
std::expected<BlenderAssetReorganizationResult, std::string> apply_blender_reorganization(
    BlenderReorganizationRun& run);

// The command's listing: `{id, createdAt, count, paths}` of every committed, not undone entry of
// the active workspace, newest first. Unreadable entries are skipped; never fails.
nlohmann::json blender_asset_reorganization_history();

// Test seams of the run; each unset member keeps the real behaviour.
struct BlenderReorganizationSeams {
    // Called right after Blender has ended (before the cancel check).
    std::function<void()> after_job;
    std::function<std::expected<void, std::string>(const base::LibraryContext&, const std::vector<LocalResourceFile>&)>
        replace_records;
    std::function<std::expected<void, std::string>(const std::filesystem::path&, const BlenderLibraryHistory&)>
        write_history;
    std::function<std::expected<void, std::error_code>(const std::filesystem::path&, const std::filesystem::path&)>
        move_file;
};
void set_blender_reorganization_seams_for_test(std::optional<BlenderReorganizationSeams> seams);

}  // namespace vantorel::dcc
