/*
 * Builds one 3ds Max job out of the render queue and hands it to run_max_batch_session. The steps
 * depend on each other: the executable is checked, the first pending item fixes the renderer, the
 * job folder is made, the templates and scripts are put in place, then further items are collected
 * and the job script is written. The first item and the later ones go through
 * prepare_max_batch_entry alike, but a problem with the first one fails the cycle, while a later
 * one is just left out. The outcome tells the runner whether to go on, end, fail or take the item
 * itself.
 */
#include "preview/max_batch_cycle.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <system_error>
#include <vector>

#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/renderer_ids.hpp"
#include "base/resource_kinds.hpp"
#include "platform/unicode_text.hpp"
#include "preview/blender_render.hpp"
#include "preview/files/preview_paths.hpp"
#include "preview/files/render_sources.hpp"
#include "preview/max_material_job.hpp"
#include "preview/max_preview_scene.hpp"
#include "preview/render_outputs.hpp"
#include "preview/render_signals.hpp"

namespace vantorel::preview {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view record_gone = "渲染资源已不存在";

// A lookup that is not registered and a lookup that finds nothing give the same message, so
// callers have one error path.
std::expected<LocalResourceFile, std::string> find_record(std::string_view resource_id) {
    const auto access = render_record_access();
    if (!access || !access->find_record) return std::unexpected(std::string(record_gone));
    auto found = access->find_record(resource_id);
    if (!found) return std::unexpected(std::string(record_gone));
    return found;
}

std::string trimmed(std::string_view text) { return std::string(platform::trim_unicode(text)); }

// Appends the low count bytes, least significant first on every host: 0x1234 with count 4 gives 34
// 12 00 00. count must not exceed the size of the value's type, because a shift by the full width
// is undefined.
void append_bytes(std::string& out, auto value, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) out.push_back(static_cast<char>(static_cast<std::uint8_t>(value >> (8 * i))));
}

// The first pending item, when it cannot be rendered here: left to the runner when it is an HDR
// or a texture, else failed.
MaxCycleOutcome unsupported_items(platform::AppHandle& app, RenderRunState& state) {
    ResourceRenderQueueItem* first = nullptr;
    for (auto& item : state.working_copy.items) {
        if (item.status == "pending") {
            first = &item;
            break;
        }
    }
    if (first == nullptr) return MaxCycleOutcome::unhandled();
    const std::string kind = trimmed(first->asset_type);
    if (kind == "hdr" || kind == "texture") return MaxCycleOutcome::unhandled();
    // Leaving "pending" is what lets the next cycle move on; otherwise this item would be found
    // first again.
    first->status = "failed";
    first->message = kind == "material" ? "无法识别材质使用的渲染器。请先将材质归入 V-Ray 或 Corona 分类，再重新渲染。"
                                        : "3ds Max 模型渲染预览功能已移除，只支持 V-Ray 或 Corona 材质预览。";
    first->updated_at = render_queue_now_seconds();
    const std::string id = first->resource_id;
    state.changed.insert(id);
    // Saved before it is announced: when saving fails, the run ends and no progress event is sent.
    if (auto persisted = persist_runner_queue(state.working_copy, ResourceIdSet{id}); !persisted) {
        std::fprintf(stderr, "%s\n", persisted.error().c_str());
        return MaxCycleOutcome::end();
    }
    emit_resource_render_progress(app, state, true);
    return MaxCycleOutcome::next();
}

// Any option other than 512 and 2048 becomes 1024, so 0 and 4096 both give 1024.
int batch_resolution(std::uint32_t option) { return option == 512 ? 512 : option == 2048 ? 2048 : 1024; }

}  // namespace

// The extension is looked at first and the family only settles the formats that several renderers
// share. An mtlx source of family "corona" gives "corona", one of an unknown family "arnold", and
// a vrmat source gives "vray" whatever the family is.
std::string max_material_preview_renderer(const LocalResourceFile& record, const fs::path& source) {
    const auto access = render_record_access();
    const std::string family =
        access && access->renderer_key ? base::renderer_family_key(access->renderer_key(record)) : std::string();
    const std::string extension = base::lowercase_extension(source);
    if (extension == "mtlx") return family == "corona" || family == "vray" ? family : "arnold";
    if (extension == "vrmat" || extension == "vismat" || extension == "vrscene" || extension == "mdl") return "vray";
    if (extension == "vrscan") return family == "corona" ? "corona" : "vray";
    if (extension == "ass") return "arnold";
    // The family is passed on unchecked and may be empty; max_preview_renderer_index turns an id
    // outside the table into "none".
    if (extension == "mat") return family;
    return {};
}

std::optional<std::size_t> max_preview_renderer_index(std::string_view id) {
    for (std::size_t i = 0; i < max_preview_renderers.size(); ++i)
        if (max_preview_renderers[i].id == id) return i;
    return std::nullopt;
}

// The name uses the first 16 hex digits of a SHA-256 over 20 bytes: 4 of the process id and 16 of
// the time in nanoseconds.
fs::path max_batch_job_dir(std::size_t renderer) {
    std::string bytes;
    append_bytes(bytes, static_cast<std::uint32_t>(::getpid()), 4);
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() >= 0) {
        // Widened to 128 bits because append_bytes shifts by up to 120 bits here, which a 64-bit
        // value does not allow.
        const auto nanos = static_cast<unsigned __int128>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
        append_bytes(bytes, nanos, 16);
    }
    const auto* entry = max_preview_renderer(renderer);
    const std::string key = entry != nullptr ? std::string(entry->id) : std::string();
    return base::workspace_temp_dir() / "render-previews" / (key + "-batch-" + base::bytes_sha256_hex(bytes).substr(0, 16));
}

std::expected<std::optional<MaxBatchEntry>, std::string> prepare_max_batch_entry(const ResourceRenderQueueItem& item,
                                                                                  const fs::path& job_dir,
                                                                                  std::size_t renderer, bool white) {
    auto record = find_record(item.resource_id);
    if (!record) return std::unexpected(record.error());
    if (auto unchanged = check_queued_source_unchanged(item, *record); !unchanged)
        return std::unexpected(unchanged.error());
    if (base::resource_record_kind(*record) != "material") return std::nullopt;
    auto source = prepare_max_material_source(*record);
    if (!source) return std::unexpected(source.error());
    const auto* table = max_preview_renderer(renderer);
    // Compared by id with the renderer of the batch; an index without a table row matches nothing.
    if (table == nullptr || max_material_preview_renderer(*record, *source) != table->id) return std::nullopt;

    PreviewPathPair finals = render_preview_paths(item.resource_id, "png");
    // A linked record keeps the paths made from its id. Other import modes use the pair beside the
    // resource's own file when such a pair can be formed.
    if (trimmed(record->import_mode) != "link") {
        if (auto beside = sidecar_preview_paths(resource_blend_or_file_path(*record), "png")) finals = *beside;
    }
    std::error_code error;
    fs::create_directories(finals.preview.parent_path(), error);
    if (error) return std::unexpected(base::error_text(error));

    MaxBatchEntry entry;
    entry.item = item;
    // The record is moved only now, after the source check and the paths that read it.
    entry.record = std::move(*record);
    entry.final_thumbnail = finals.thumbnail;
    entry.final_preview = finals.preview;
    // Rendering goes to temporary paths; finish_max_batch_entry replaces the final pair only once
    // an image has been produced.
    entry.temp_thumbnail = rendering_temp_path(finals.thumbnail, item.resource_id, "thumbnail");
    entry.temp_preview = rendering_temp_path(finals.preview, item.resource_id, "preview");
    // The id becomes part of a file name, so it is sanitized first. The session polls this file
    // for the entry's state.
    entry.result_file = job_dir / (base::sanitize_file_name(item.resource_id) + ".result.txt");
    entry.white = white;
    return entry;
}

MaxCycleOutcome run_max_batch_cycle(platform::AppHandle& app, RenderRunState& state,
                                    const MaxInstallation& installation, const ResourceRenderOptions& options,
                                    const MaxSessionTiming& timing) {
    const bool white = platform::equals_ignore_ascii_case(options.preview_background, "white");
    const int resolution = batch_resolution(options.resolution);

    const fs::path executable = trimmed(installation.executable);
    std::error_code error;
    if (executable.empty() || !fs::is_regular_file(executable, error))
        return MaxCycleOutcome::fail("所选 3ds Max 可执行文件不可用。");
    // Only the file name is compared, without regard to ASCII case, so "3DSMAX.EXE" in any folder
    // passes.
    const std::string name = executable.filename().string();
    if (!platform::is_valid_utf8(name) || !platform::equals_ignore_ascii_case(name, "3dsmax.exe"))
        return MaxCycleOutcome::fail("材质预览只允许使用 3dsmax.exe 加载真实 .max 场景。");

    const ResourceRenderQueueItem* first = nullptr;
    for (const auto& item : state.working_copy.items) {
        if (item.status == "pending") {
            first = &item;
            break;
        }
    }
    if (first == nullptr) return MaxCycleOutcome::unhandled();
    // A copy, because the working copy is replaced below when the scene download is interrupted,
    // and a pointer into its items would then dangle.
    const ResourceRenderQueueItem p = *first;

    auto record = find_record(p.resource_id);
    if (!record) return MaxCycleOutcome::fail(record.error());
    if (auto unchanged = check_queued_source_unchanged(p, *record); !unchanged)
        return MaxCycleOutcome::fail(unchanged.error());
    if (base::resource_record_kind(*record) != "material") return unsupported_items(app, state);
    auto source = prepare_max_material_source(*record);
    if (!source) return MaxCycleOutcome::fail(source.error());
    const auto index = max_preview_renderer_index(max_material_preview_renderer(*record, *source));
    // unsupported_items searches the queue again and finds this same item, since nothing has
    // changed the working copy up to here.
    if (!index) return unsupported_items(app, state);
    const std::string r(max_preview_renderers[*index].display_name);
    const std::string key(max_preview_renderers[*index].id);

    const fs::path job_dir = max_batch_job_dir(*index);
    fs::create_directories(job_dir, error);
    if (error) return MaxCycleOutcome::fail(base::error_text(error));

    std::vector<MaxBatchEntry> entries;
    // The record is looked up a second time, so the answer may differ from the checks above; an
    // empty result is then treated as an unsupported item.
    auto first_entry = prepare_max_batch_entry(p, job_dir, *index, white);
    if (!first_entry) return MaxCycleOutcome::fail(first_entry.error());
    if (!*first_entry) {
        std::error_code ignored;  // an empty scratch folder; a leftover is harmless
        fs::remove_all(job_dir, ignored);
        return unsupported_items(app, state);
    }
    entries.push_back(std::move(**first_entry));

    const fs::path templates = max_preview_scene_dir();
    // Saved and shown before the call below, which may have to fetch the templates. The item stays
    // "pending" and only its message and time change.
    if (!max_preview_scene_ready(templates, *index)) {
        if (auto* item = max_batch_item(state.working_copy, p.resource_id)) {
            item->message = "正在下载 3ds Max 材质预览场景模板（含对应渲染器与共享 HDR）";
            item->updated_at = render_queue_now_seconds();
        }
        state.changed.insert(p.resource_id);
        if (auto persisted = persist_runner_queue(state.working_copy, ResourceIdSet{p.resource_id}); !persisted)
            return MaxCycleOutcome::fail(persisted.error());
        emit_resource_render_progress(app, state, true);
    }
    auto scene = ensure_max_preview_scene(templates, *index);
    if (!scene) return MaxCycleOutcome::fail(scene.error());
    if (*scene == MaxPreviewSceneOutcome::interrupted) {
        // The suspended queue comes back as a new store and replaces the working copy, so the run
        // ends with what was saved.
        auto saved = suspend_render_queue_at_item(p.resource_id);
        if (!saved) return MaxCycleOutcome::fail(saved.error());
        state.working_copy = std::move(*saved);
        state.changed.insert(p.resource_id);
        emit_resource_render_progress(app, state, true);
        return MaxCycleOutcome::end();
    }
    if (auto installed = install_max_preview_scripts(templates); !installed)
        return MaxCycleOutcome::fail("写入 " + r + " 预览渲染脚本失败：" + installed.error());
    if (!max_preview_scripts_ready(templates, *index, resolution))
        return MaxCycleOutcome::fail(r + " 高质量预览场景安装不完整，已停止渲染。");

    // Skips everything up to and including the first item, so it is not added twice. With A
    // completed, P first, B pending, C failed and D pending, only B and D are tried.
    bool after_first = false;
    for (const auto& item : state.working_copy.items) {
        // The first entry counts too, which leaves room for 99 others.
        if (entries.size() >= max_batch_size) break;
        if (!after_first) {
            after_first = item.resource_id == p.resource_id && item.status == "pending";
            continue;
        }
        if (item.status != "pending") continue;
        auto entry = prepare_max_batch_entry(item, job_dir, *index, white);
        // An item that fails to prepare or needs another renderer stays "pending"; its error
        // surfaces when it heads a later cycle.
        if (entry && *entry) entries.push_back(std::move(**entry));
    }

    std::vector<MaxPreviewJob> jobs;
    jobs.reserve(entries.size());
    // 3ds Max is asked only for the preview; the thumbnail is made from it afterwards.
    for (const auto& entry : entries) jobs.push_back({entry.record, entry.temp_preview, entry.result_file});
    // Must lie directly in job_dir: configure_max_preview_command takes the script's parent as the
    // folder of the pause and result files.
    const fs::path job_script = job_dir / (key + "-preview-jobs.ms");
    const std::string script =
        build_max_preview_job_script(jobs, max_preview_resolution_script_path(templates, *index, resolution));
    if (auto written = write_max_batch_file(job_script, script); !written) return MaxCycleOutcome::fail(written.error());
    return run_max_batch_session(app, state,
                                 MaxBatchSession{std::move(entries), job_dir, templates, installation, *index, job_script},
                                 timing);
}

}  // namespace vantorel::preview
