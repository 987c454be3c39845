/*
 * Makes the previews of a batch of hdr and texture records from the render queue. Each item is
 * tried with the native generator first; if that fails for anything but a video, a Blender run
 * writes the cache preview, from which the thumbnail is made and the pair placed. Outcomes are
 * gathered in a map while the items run and entered into the queue store only afterwards, once it
 * has been refreshed. Stop and pause requests are looked at after each item and settled at the
 * end.
 */
#include "preview/image_preview_job.hpp"

#include <algorithm>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/file_io.hpp"
#include "base/file_operations.hpp"
#include "base/file_utils.hpp"
#include "base/pending_temp_file.hpp"
#include "base/process_failure_text.hpp"
#include "base/process_outcome.hpp"
#include "base/resource_kinds.hpp"
#include "platform/unicode_text.hpp"
#include "preview/files/preview_files.hpp"
#include "preview/files/preview_images.hpp"
#include "preview/files/preview_paths.hpp"
#include "preview/files/render_queue_store.hpp"
#include "preview/preview_cache_use.hpp"
#include "preview/render_outputs.hpp"
#include "preview/render_signals.hpp"

namespace vantorel::preview {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t failure_line_count = 5;
constexpr std::size_t failure_text_limit = 500;
constexpr std::string_view file_missing = "预览资源文件不存在或已被移动";

using Outcome = std::expected<PreviewPathTexts, std::string>;

// The use is noted before the limits are enforced, so this pair's latest use is already on record
// when they are applied.
void note_cache_pair_use(const PreviewPathPair& cache) {
    note_preview_cache_use(preview_path_texts(cache));
    enforce_preview_cache_limits(false);
}

// Writes a copy of the file through a temporary sibling, so that a half-copied preview never
// stands at the target.
std::expected<void, std::string> copy_preview_file(const fs::path& source, const fs::path& target) {
    auto bytes = base::read_file_bytes(source);
    if (!bytes) return std::unexpected(bytes.error().message());
    return base::write_file_atomically(target, *bytes);
}

// The cache preview is current: its thumbnail is made when it is older than the preview, and the
// pair is placed where the previews of the file belong. When the chosen pair lies elsewhere and
// it cannot be copied there, the cache pair is the outcome.
Outcome place_cache_pair(const PreviewPathPair& cache, const PreviewPathPair& chosen) {
    if (!base::target_is_up_to_date(cache.preview, cache.thumbnail)) {
        if (auto written = write_render_thumbnail(cache.preview, cache.thumbnail); !written)
            return std::unexpected(written.error());
    }
    if (chosen == cache) {
        note_cache_pair_use(cache);
        return preview_path_texts(cache);
    }
    // The chain ends at the first step that fails. The preview goes last, so it is not touched
    // when the folder or the thumbnail could not be written.
    const bool placed = base::ensure_dir_created(chosen.thumbnail.parent_path()).has_value() &&
                        copy_preview_file(cache.thumbnail, chosen.thumbnail).has_value() &&
                        copy_preview_file(cache.preview, chosen.preview).has_value();
    if (!placed) {
        note_cache_pair_use(cache);
        return preview_path_texts(cache);
    }
    return preview_path_texts(chosen);
}

// One run of the image script that writes the cache preview; the failure text otherwise.
std::expected<void, std::string> run_image_job(const LocalResourceFile& record, const fs::path& file,
                                               std::string_view kind, const fs::path& executable,
                                               const PreviewPathPair& cache, const ImagePreviewRun& run) {
    const auto folder = blender_render_folder();
    if (auto made = base::ensure_dir_created(folder); !made) return std::unexpected(made.error());
    if (auto made = base::ensure_dir_created(cache.preview.parent_path()); !made)
        return std::unexpected(made.error());
    const auto script = folder / blender_image_preview_script_name;
    // Written anew for each run, so the script in the folder matches the one this program carries.
    if (auto written = base::write_file_atomically(script, blender_image_preview_script()); !written)
        return std::unexpected(written.error());
    // A clock given in `run` replaces the system time; the value only goes into the job file's
    // name.
    const auto now = run.now_seconds ? run.now_seconds() : base::unix_time_seconds();
    const auto job = image_preview_job_path(folder, record.resource_id, now);
    const auto job_text = image_preview_job_text(image_preview_is_high_dynamic_range(kind, file), cache.preview, file);
    if (auto written = base::write_file_atomically(job, job_text); !written) return std::unexpected(written.error());

    // With a Python found in the installation, the script runs directly and gets the job path as
    // its argument. Otherwise Blender itself runs it without a window and with factory settings;
    // the `--` keeps Blender from reading the job path as an option of its own.
    const auto python = find_blender_python(*run.installation);
    auto launch = python ? blender_process_launch(*python, {script.string(), job.string()})
                         : blender_process_launch(executable, {"--background", "--factory-startup",
                                                               "--disable-autoexec", "--python", script.string(),
                                                               "--", job.string()});
    auto ran = run_blender_render_process(std::move(launch), run.time_limit);
    std::error_code ignored;
    fs::remove(job, ignored);  // the job served its run; a job that cannot be removed harms nothing
    if (!ran) return std::unexpected(ran.error());
    if (image_preview_run_failed(*ran))
        return std::unexpected(image_preview_failure_message(ran->exit_code, ran->standard_output, ran->standard_error));
    if (!base::is_file(cache.preview)) return std::unexpected(std::string("Blender 图像组件未生成预览图"));
    return {};
}

// The background road of one file, after the native generator failed.
Outcome background_preview(const LocalResourceFile& record, const fs::path& file, std::string_view kind,
                           bool beside_file, const ImagePreviewRun& run) {
    // Checked again because the file can vanish while the native generator works; the answer then
    // names the missing file instead of a Blender failure.
    if (!base::is_file(file)) return std::unexpected(std::string(file_missing));
    // `run.installation` is dereferenced without a test, here and in run_image_job, so callers
    // must make sure it is set, as preview_one_item does.
    const fs::path executable(std::string(platform::trim_unicode(run.installation->executable)));
    if (executable.empty() || !base::is_file(executable)) return std::unexpected(std::string("Blender 图像组件不可用"));

    const auto cache = kind == "hdr" ? hdr_preview_paths(file) : texture_preview_cache_paths(file);
    const auto chosen = choose_preview_output_paths(file, cache, beside_file);
    // A current pair at the chosen place needs neither Blender nor copying. Its use is noted only
    // when that place is the cache.
    if (preview_pair_up_to_date(file, chosen)) {
        if (chosen == cache) note_cache_pair_use(cache);
        return preview_path_texts(chosen);
    }
    // A cache preview still newer than its source is reused. If only the pair beside the file was
    // deleted, for example, no Blender run is needed and place_cache_pair copies it back.
    if (!base::target_is_up_to_date(file, cache.preview)) {
        if (auto made = run_image_job(record, file, kind, executable, cache, run); !made)
            return std::unexpected(made.error());
    }
    return place_cache_pair(cache, chosen);
}

// The outcome of one item, stored in its record when it is a pair.
Outcome preview_one_item(const RenderRecordAccess& access, const std::string& resource_id,
                         const ImagePreviewRun& run) {
    auto found = access.find_record(resource_id);
    if (!found) return std::unexpected(std::string("渲染资源已不存在"));
    const LocalResourceFile record = std::move(*found);
    const auto kind = base::resource_record_kind(record);
    if (kind != "hdr" && kind != "texture") return std::unexpected(std::string("这个资源类型不能使用快速预览生成"));
    const fs::path file(std::string(platform::trim_unicode(record.file_path)));
    if (file.empty() || !base::is_file(file)) return std::unexpected(std::string(file_missing));
    // Only the mode "link" keeps previews away from the file's own folder; an empty or other value
    // allows them there.
    const bool beside_file = platform::trim_unicode(record.import_mode) != "link";

    auto outcome = generate_local_preview_image(file, kind, beside_file);
    // Videos do not take the background road, so their native message is answered unchanged. For
    // other files the final message joins the native cause with the reason the second road was
    // closed or failed.
    if (!outcome && !is_video_file(file)) {
        const auto native = outcome.error();
        if (!run.installation) {
            outcome = std::unexpected("原生预览失败：" + native + "；未检测到 Blender，无法启用大图兼容预览");
        } else if (auto made = background_preview(record, file, kind, beside_file, run); made) {
            outcome = std::move(*made);
        } else {
            outcome = std::unexpected("原生预览失败：" + native + "；后台兼容预览失败：" + made.error());
        }
    }
    if (!outcome) return outcome;
    // An item succeeds only once its paths are in the record. If storing fails, the item is
    // reported as failed, although the preview files already exist.
    if (auto stored = access.store_generated_previews(record, outcome->thumbnail, outcome->preview); !stored)
        return std::unexpected(stored.error());
    return outcome;
}

}  // namespace

// Resource id and start second both feed the digest, so runs of different resources, or of one
// resource at different seconds, are meant to get job files of their own.
fs::path image_preview_job_path(const fs::path& folder, std::string_view resource_id, std::uint64_t unix_seconds) {
    return folder / ("image-job-" + blender_job_digest("image-preview:", resource_id, unix_seconds) + ".json");
}

std::string image_preview_job_text(bool high_dynamic_range, const fs::path& output, const fs::path& source) {
    // nlohmann::json keeps its keys sorted, which is the order of the job's keys.
    const nlohmann::json job = {
        {"highDynamicRange", high_dynamic_range},
        {"maxEdge", preview_edge},
        {"outputPath", base::lossy_utf8(output.native())},
        {"quality", 78},
        {"sourcePath", base::lossy_utf8(source.native())},
    };
    // An indent of -1 puts the job on one line. The replace handler swaps invalid UTF-8 for a
    // substitute character, where the default handler would throw.
    return job.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Kind or extension alone is enough: a texture named sky.exr counts as high dynamic range,
// wood.png of the same kind does not.
bool image_preview_is_high_dynamic_range(std::string_view kind, const fs::path& file) {
    const auto extension = base::lowercase_extension(file);
    return kind == "hdr" || extension == "hdr" || extension == "exr";
}

bool image_preview_run_failed(const BlenderRunOutcome& outcome) {
    return blender_run_failed(outcome, image_preview_error_marker);
}

// Standard error is preferred, and standard output is used only when the former is blank. The last
// five lines are joined with spaces and cut to 500 characters; with no text at all, the exit
// status is reported.
std::string image_preview_failure_message(std::uint32_t exit_code, std::string_view standard_output,
                                          std::string_view standard_error) {
    std::string text(platform::trim_unicode(base::lossy_utf8(standard_error)));
    if (text.empty()) text = platform::trim_unicode(base::lossy_utf8(standard_output));
    const auto lines = base::split_output_lines(text);
    const auto first = lines.size() - std::min(lines.size(), failure_line_count);
    std::string joined;
    for (auto i = first; i < lines.size(); ++i) {
        if (i > first) joined += ' ';
        joined += lines[i];
    }
    if (!joined.empty()) return platform::first_unicode_chars(joined, failure_text_limit);
    return "后台图像预览失败，退出状态：" + base::exit_status_text(exit_code);
}

// Answers true when a stop or pause was carried out, and false when neither was asked for. An
// error means the queue could not be refreshed; failures of single items are written into those
// items instead.
std::expected<bool, std::string> run_blender_image_preview_batch(ResourceRenderQueueStore& store,
                                                                 std::span<const std::string> resource_ids,
                                                                 const ImagePreviewRun& run) {
    const auto access = render_record_access();
    // An id without an entry was never reached, which is how the second loop tells unprocessed
    // items from failed ones.
    std::map<std::string, Outcome, std::less<>> outcomes;
    for (const auto& resource_id : resource_ids) {
        // Missing record access fails each item with the same text rather than ending the batch,
        // so the queue shows the reason.
        if (!access || !access->find_record || !access->store_generated_previews)
            outcomes.insert_or_assign(resource_id, std::unexpected(std::string(render_record_access_missing)));
        else
            outcomes.insert_or_assign(resource_id, preview_one_item(*access, resource_id, run));
        // Tested after the item, so a running one is finished first. If a pause arrives during b
        // in a, b, c, then a and b have outcomes and c goes back to pending.
        if (render_pause_requested() || render_stop_requested()) break;
    }

    // The items may have changed while the previews were made, so the store is refreshed before
    // results are entered. Each item is then looked up by id, and one that has left the queue is
    // skipped.
    if (auto refreshed = refresh_runner_queue(store, {}); !refreshed) return std::unexpected(refreshed.error());
    const auto now = render_queue_now_seconds();
    for (const auto& resource_id : resource_ids) {
        const auto item = std::ranges::find(store.items, resource_id, &ResourceRenderQueueItem::resource_id);
        if (item == store.items.end()) continue;
        const auto outcome = outcomes.find(resource_id);
        if (outcome == outcomes.end()) {
            // The message is cleared as well, so a returned item does not carry text from its
            // interrupted turn.
            item->status = "pending";
            item->message.clear();
        } else if (outcome->second) {
            item->status = "completed";
            item->message = "预览已生成";
        } else {
            item->status = "failed";
            item->message = outcome->second.error();
        }
        item->updated_at = now;
    }
    // Stop comes before pause: when both were requested and the stop is carried out, the pause is
    // not applied.
    if (finish_render_stop(store)) return true;
    if (store.pause_requested || render_pause_flag().load()) {
        apply_render_pause(store);
        return true;
    }
    return false;
}

}  // namespace vantorel::preview
