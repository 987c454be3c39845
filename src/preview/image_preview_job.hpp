// Previews of the HDR and texture items of the render queue, computed from the image file: the
// native generator first, and when it fails a background job of the image script run by Blender
// (or by the Python interpreter inside the installation), whose preview lands in the preview
// cache and is copied beside the file from there; the pair is stored in the resource's record and
// the batch's items are settled in the runner's working copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "preview/blender_render.hpp"
#include "records/comfyui_records.hpp"
#include "records/render_records.hpp"

namespace vantorel::preview {

// The image script the program carries, written out unchanged before every job.
std::string_view blender_image_preview_script();
inline constexpr std::string_view blender_image_preview_script_name = "vantorel_image_preview.py";

// The line the script prints, followed by its reason, when it fails.
inline constexpr std::string_view image_preview_error_marker = "VANTOREL_IMAGE_PREVIEW_ERROR:";

// The job file of a resource: "image-job-<x>.json" in `folder`, x the SHA-256 (64 lower-case hex
// digits) of "image-preview:", the trimmed resource id and `unix_seconds` as 8 little-endian
// bytes.
std::filesystem::path image_preview_job_path(const std::filesystem::path& folder, std::string_view resource_id,
                                             std::uint64_t unix_seconds);

// The job as one compact JSON object: highDynamicRange, maxEdge 1280, outputPath, quality 78,
// sourcePath, in this order.
std::string image_preview_job_text(bool high_dynamic_range, const std::filesystem::path& output,
                                   const std::filesystem::path& source);

// Whether a job is for high-dynamic-range values: the kind "hdr", or the extension hdr or exr.
bool image_preview_is_high_dynamic_range(std::string_view kind, const std::filesystem::path& file);

// Whether a finished job failed: the marker in either output (read as lossy UTF-8), or an exit
// code other than 0.
bool image_preview_run_failed(const BlenderRunOutcome& outcome);

// The failure text of a job: standard error read as lossy UTF-8 and trimmed (standard output the
// same way when that is empty), its last five lines (blank ones included) joined by single spaces
// and cut to 500 characters; when that is empty, "后台图像预览失败，退出状态：" and the exit status
// text.
std::string image_preview_failure_message(std::uint32_t exit_code, std::string_view standard_output,
                                          std::string_view standard_error);

// What a batch needs besides its items.
struct ImagePreviewRun {
    std::optional<BlenderInstallation> installation;  // none: no Blender was chosen
    std::chrono::milliseconds time_limit = blender_render_time_limit;
    std::function<std::uint64_t()> now_seconds;  // the job names' clock; unset: the system clock
};

// Makes the previews of the batch's resources in order and stores them in their records; after
// each item a pause request, then a stop request, ends the loop. Then merges the queue file into
// `store` and settles the batch's items there: "completed" with "预览已生成", "failed" with the
// item's message, or "pending" with no message for items the loop did not reach (ids no longer in
// the store are skipped). Answers true when a stop (finish_render_stop) or a pause (the store's
// request or the pause flag; the store is then paused) was carried out; the message of the merge
// when it fails. Items' failures never fail the batch.
std::expected<bool, std::string> run_blender_image_preview_batch(ResourceRenderQueueStore& store,
                                                                 std::span<const std::string> resource_ids,
                                                                 const ImagePreviewRun& run);

}  // namespace vantorel::preview
