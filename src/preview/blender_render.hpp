// Previews of the blender workspace's models, materials and geometry-node assets, rendered by a
// background Blender run: the checks of a queue item, the job description and the render script
// written for the run, the run itself (watched for a stop and a time limit), and the Python
// interpreter inside a Blender installation.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_launch.hpp"
#include "records/comfyui_records.hpp"
#include "records/library_records.hpp"
#include "records/render_records.hpp"

namespace vantorel::preview {

// The render script the program carries, written out unchanged before every run.
std::string_view blender_render_script();
inline constexpr std::string_view blender_render_script_name = "vantorel_render_preview.py";

// The folder of the script and the job files: render-previews in the active workspace's temp
// folder.
std::filesystem::path blender_render_folder();

// The SHA-256 (64 lower-case hex digits) of `prefix`, the trimmed resource id and `unix_seconds`
// as 8 little-endian bytes: what names a job file.
std::string blender_job_digest(std::string_view prefix, std::string_view resource_id, std::uint64_t unix_seconds);

// The job file of a resource: "job-<x>.json" in `folder`, x the SHA-256 (64 lower-case hex
// digits) of the trimmed resource id followed by `unix_seconds` as 8 little-endian bytes.
std::filesystem::path blender_render_job_path(const std::filesystem::path& folder, std::string_view resource_id,
                                              std::uint64_t unix_seconds);

// The optional material preview scene of the blender workspace (profiles/material-preview):
// both paths when both files exist, else both empty.
struct MaterialPreviewScene {
    std::string scene_path;   // material-preview-scene.blend
    std::string config_path;  // material-preview-scene.json
};
MaterialPreviewScene find_material_preview_scene();

// The engine word of a job: "vray" and "workbench" exactly as given, anything else "eevee".
std::string blender_job_engine(std::string_view option);
// The resolution option clamped to 256..1280.
std::uint32_t blender_job_resolution(std::uint32_t option);

// The job description as one compact JSON object, keys in alphabetical order.
std::string blender_render_job_text(const LocalResourceFile& record, const ResourceRenderOptions& options,
                                    const MaterialPreviewScene& scene, const std::filesystem::path& output);

// What an exited Blender left: its exit code and both outputs as bytes.
struct BlenderRunOutcome {
    std::uint32_t exit_code = 0;
    std::string standard_output;
    std::string standard_error;
};

// How long a Blender run may last before it is ended as hung.
inline constexpr std::chrono::milliseconds blender_render_time_limit = std::chrono::minutes(30);

// A hidden Blender run of `program` with these arguments, both outputs captured.
platform::ProcessLaunch blender_process_launch(const std::filesystem::path& program,
                                               std::vector<std::string> arguments);

// Starts the prepared program with both outputs captured (standard input from /dev/null) and
// waits for it, checking every 200 ms for a stop (render_stop_requested) first. Messages:
// "启动 Blender 渲染失败：" + the system's text; "渲染已停止" after a stop; "读取 Blender 渲染状态
// 失败：" + the system's text; "Blender 渲染超过 30 分钟仍未结束，已终止。" once `time_limit` has
// passed. Every message but the first comes after the process alone (not its children) was
// killed and reaped.
std::expected<BlenderRunOutcome, std::string> run_blender_render_process(
    platform::ProcessLaunch launch, std::chrono::milliseconds time_limit = blender_render_time_limit);

// Whether a finished run failed: the marker in standard error (read as lossy UTF-8), else the
// marker in standard output or an exit code other than 0.
bool blender_run_failed(const BlenderRunOutcome& outcome);
// The same with another script's marker.
bool blender_run_failed(const BlenderRunOutcome& outcome, std::string_view marker);
// The message of a failed run: the render script's reason after its marker (standard error
// first, the marker itself left out), else `blender_render_failure_message` of the run.
std::string blender_script_failure_message(const BlenderRunOutcome& outcome);

// The Python interpreter inside an installation, looked for in the python/bin folders of
// <dir>/<version>, <dir>/<major.minor> and then every sub-folder of <dir> that is no symbolic
// link, <dir> being the executable's folder: "python.exe", else the executable file
// "python3<digits and dots>" of the highest version. None when no candidate holds one.
std::optional<std::filesystem::path> find_blender_python(const BlenderInstallation& installation);

// What the renders and the image previews need from the resource library, which lives above
// this folder: the record of a resource id, and the update of a record with the rendered pair or
// with a generated (local) pair, given the record as read when the work started. The library
// fills it at start-up.
using RecordPreviewStore = std::function<std::expected<void, std::string>(
    const LocalResourceFile& prepared, const std::filesystem::path& thumbnail, const std::filesystem::path& preview)>;
struct RenderRecordAccess {
    std::function<std::expected<LocalResourceFile, std::string>(std::string_view resource_id)> find_record;
    RecordPreviewStore store_previews;
    RecordPreviewStore store_generated_previews;
    // The renderer id of a record (empty when nothing names one).
    std::function<std::string(const LocalResourceFile& record)> renderer_key;
};
void install_render_record_access(RenderRecordAccess access);
// The installed access; none before the library installed it.
std::shared_ptr<const RenderRecordAccess> render_record_access();

// The answer of every item when the library has not installed its access yet.
inline constexpr std::string_view render_record_access_missing = "资源库尚未就绪，无法记录渲染结果";

// What a run hands to a single Blender item.
struct BlenderRenderRun {
    std::string workspace;  // "max" or "blender"
    ResourceRenderOptions options;
    std::optional<BlenderInstallation> installation;  // none: no Blender was chosen
    std::chrono::milliseconds time_limit = blender_render_time_limit;
    std::function<std::uint64_t()> now_seconds;  // unset: the system clock
};

// Renders one queue item with Blender and stores its preview pair in the resource's record; the
// failure message of the item otherwise.
std::expected<void, std::string> render_item_in_blender(const ResourceRenderQueueItem& item,
                                                        const BlenderRenderRun& run);

}  // namespace vantorel::preview
