// The 3ds Max material preview job: which file of a material resource 3ds Max loads (material ZIP
// archives unpacked into the extraction cache), the encrypted render scripts beside the preview
// scene and when they count as ready, and the MAXScript job file of one batch with its plain
// MAXScript material loader.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "records/library_records.hpp"

namespace vantorel::preview {

// The most a material ZIP may unpack to: 8 GiB, by the sum of declared sizes and by the bytes
// really written.
inline constexpr std::uint64_t max_material_zip_limit = 8'589'934'592ULL;

// The already lower-cased extension is one that 3ds Max loads as a material: mat, ass, mdl, mtlx,
// vrmat, vismat, vrscan, vrscene.
bool is_max_material_file_extension(std::string_view lowercase_extension);

// The file 3ds Max renders the material record from, or a message: `asset.mat` (else the first
// `.mat` found) of a folder, a material file itself, or that of a ZIP archive unpacked into its
// extraction cache entry under the extraction cache lock (reused while the archive is unchanged).
std::expected<std::filesystem::path, std::string> prepare_max_material_source(const LocalResourceFile& record);

// Test seam: how many material archives this process has opened for unpacking.
std::size_t max_material_archive_opens();

// ---- render scripts ---------------------------------------------------------------------------

// The sixteen script names in table order: per renderer (corona, vray, fstorm, d5) the runner,
// then 512, 1024 and 2048.
std::array<std::string, 16> max_preview_script_names();

// The built-in bytes of a script by name; empty for any other name.
std::string_view embedded_max_preview_script(std::string_view name);

// Creates `<scene>/scripts`, removes the legacy `.ms` copies of the sixteen names and writes every
// `.mse` whose bytes differ from the built-in ones; stops at the first failure with its message.
std::expected<void, std::string> install_max_preview_scripts(const std::filesystem::path& scene_dir);

// The resolution is 512, 1024 or 2048, the renderer's scene is ready, `scripts` is a plain folder
// and the renderer's runner and resolution scripts are non-empty plain files.
bool max_preview_scripts_ready(const std::filesystem::path& scene_dir, std::size_t renderer, int resolution);

// The renderer's script for 512, for 2048, and for 1024 at every other resolution; empty for an
// unknown renderer.
std::filesystem::path max_preview_resolution_script_path(const std::filesystem::path& scene_dir,
                                                         std::size_t renderer, int resolution);

// ---- job script -------------------------------------------------------------------------------

// One material of a batch: its record, the image the scripts render and the per-job result file.
struct MaxPreviewJob {
    LocalResourceFile record;
    std::filesystem::path preview_path;
    std::filesystem::path result_path;
};

// The MAXScript loader functions that every job script starts with.
std::string_view max_material_loader_template();

// `#(<source>, <name>, <preview>, <result>)` per job, in job order; the source is prepared again
// ("" when that fails now), the name is the trimmed `datablock`, else the trimmed title.
std::vector<std::string> max_preview_job_entries(const std::vector<MaxPreviewJob>& jobs);

// The loader, the `VantorelPreviewJobs` array of the entries and the `fileIn` of the resolution
// script.
std::string build_max_preview_job_script(const std::vector<MaxPreviewJob>& jobs,
                                         const std::filesystem::path& resolution_script);

}  // namespace vantorel::preview
