#include "preview/blender_render.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/file_operations.hpp"
#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/manager_settings.hpp"
#include "base/pending_temp_file.hpp"
#include "base/pipe_drain.hpp"
#include "base/resource_kinds.hpp"
#include "platform/unicode_text.hpp"
#include "preview/files/preview_paths.hpp"
#include "preview/files/render_sources.hpp"
#include "preview/render_diagnostics.hpp"
#include "preview/render_outputs.hpp"
#include "preview/render_signals.hpp"

namespace vantorel::preview {

namespace {

namespace fs = std::filesystem;

constexpr auto poll_interval = std::chrono::milliseconds(200);
// Blender's output is kept whole up to this size; the failure text comes from its last lines.
constexpr std::size_t output_limit = 64u << 20;
constexpr std::string_view marker_word = "VANTOREL_RENDER_ERROR:";

std::mutex access_mutex;
std::shared_ptr<const RenderRecordAccess> installed_access;

std::string trimmed(std::string_view text) { return std::string(platform::trim_unicode(text)); }

// Waits up to `interval` for the process to end; its pidfd becomes readable when it does.
void wait_a_moment(const platform::TrackedProcess& process, std::chrono::milliseconds interval) {
    pollfd entry{process.pidfd(), POLLIN, 0};
    // EINTR or an early wake-up only shortens the wait; the loop asks again.
    (void)::poll(&entry, 1, static_cast<int>(interval.count()));
}

// Kills the process alone (its children are left alone) and reaps it.
void end_process(const platform::TrackedProcess& process) {
    (void)platform::signal_process(process, SIGKILL);  // false only when it has ended already
    // The wait only reaps; a process that was reaped already has nothing left to collect.
    (void)platform::wait_for_exit(process);
}

// Version numbers of "python3.11" ("3", "11") for ordering; none for another name.
std::optional<std::vector<unsigned>> python_name_version(std::string_view name) {
    if (!name.starts_with("python3")) return std::nullopt;
    std::vector<unsigned> parts;
    std::string_view rest = name.substr(6);
    while (!rest.empty()) {
        if (rest.front() == '.') {
            rest.remove_prefix(1);
            continue;
        }
        unsigned value = 0;
        const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
        if (error != std::errc()) return std::nullopt;
        parts.push_back(value);
        rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    }
    return parts;
}

bool is_executable_regular_file(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

// The interpreter in one python/bin folder: python.exe, else the python3.N of the highest version.
std::optional<fs::path> python_in(const fs::path& bin) {
    if (base::is_file(bin / "python.exe")) return bin / "python.exe";
    std::error_code error;
    fs::directory_iterator entries(bin, error);
    if (error) return std::nullopt;
    std::optional<std::pair<std::vector<unsigned>, fs::path>> best;
    for (const auto& entry : entries) {
        const auto name = entry.path().filename().string();
        auto version = python_name_version(name);
        if (!version || !is_executable_regular_file(entry.path())) continue;
        if (!best || *version > best->first) best.emplace(std::move(*version), entry.path());
    }
    if (!best) return std::nullopt;
    return best->second;
}

// What stands at the final preview before the run, so that a left-over file from an earlier
// render is not taken for this run's output.
struct FileMark {
    bool exists = false;
    struct timespec modified {};
    ino_t inode = 0;
};

FileMark mark_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
    return {true, info.st_mtim, info.st_ino};
}

bool written_since(const fs::path& path, const FileMark& before) {
    const auto now = mark_of(path);
    if (!now.exists) return false;
    if (!before.exists) return true;
    return now.inode != before.inode || now.modified.tv_sec != before.modified.tv_sec ||
           now.modified.tv_nsec != before.modified.tv_nsec;
}

}  // namespace

fs::path blender_render_folder() { return base::workspace_temp_dir() / "render-previews"; }

std::string blender_job_digest(std::string_view prefix, std::string_view resource_id, std::uint64_t unix_seconds) {
    std::string bytes(prefix);
    bytes += platform::trim_unicode(resource_id);
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((unix_seconds >> (8 * i)) & 0xff));
    return base::bytes_sha256_hex(bytes);
}

fs::path blender_render_job_path(const fs::path& folder, std::string_view resource_id, std::uint64_t unix_seconds) {
    return folder / ("job-" + blender_job_digest("", resource_id, unix_seconds) + ".json");
}

MaterialPreviewScene find_material_preview_scene() {
    const auto folder = base::workspace_dir(base::manager_root_directory(), base::workspace_blender) / "profiles" /
                        "material-preview";
    const auto scene = folder / "material-preview-scene.blend";
    const auto config = folder / "material-preview-scene.json";
    if (!base::is_file(scene) || !base::is_file(config)) return {};
    return {scene.string(), config.string()};
}

std::string blender_job_engine(std::string_view option) {
    if (option == "vray" || option == "workbench") return std::string(option);
    return "eevee";
}

std::uint32_t blender_job_resolution(std::uint32_t option) { return std::clamp<std::uint32_t>(option, 256, 1280); }

std::string blender_render_job_text(const LocalResourceFile& record, const ResourceRenderOptions& options,
                                    const MaterialPreviewScene& scene, const fs::path& output) {
    // nlohmann::json keeps its keys sorted, so the object is written in alphabetical order.
    nlohmann::json job = {
        {"assetType", base::resource_record_kind(record)},
        {"blendPath", record.blend_path},
        {"datablock", record.datablock},
        {"datablockKind", record.blender_asset ? nlohmann::json(record.blender_asset->kind) : nlohmann::json(nullptr)},
        {"engine", blender_job_engine(options.engine)},
        {"filePath", record.file_path},
        {"materialPreviewSceneConfigPath", scene.config_path},
        {"materialPreviewScenePath", scene.scene_path},
        {"outputPath", base::lossy_utf8(output.native())},
        {"resolution", blender_job_resolution(options.resolution)},
        {"title", record.title},
    };
    return job.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

platform::ProcessLaunch blender_process_launch(const fs::path& program, std::vector<std::string> arguments) {
    return {.program = program,
            .arguments = std::move(arguments),
            .output = platform::ChildOutput::Capture,
            .working_directory = std::nullopt,
            .new_session = false};
}

std::expected<BlenderRunOutcome, std::string> run_blender_render_process(platform::ProcessLaunch launch,
                                                                         std::chrono::milliseconds time_limit) {
    launch.output = platform::ChildOutput::Capture;
    auto started = platform::start_process(launch);
    if (!started) return std::unexpected("启动 Blender 渲染失败：" + started.error().message);
    const auto& process = started->process;
    const auto deadline = std::chrono::steady_clock::now() + time_limit;
    base::PipeDrain out(std::move(started->stdout_pipe), output_limit);
    base::PipeDrain err(std::move(started->stderr_pipe), output_limit);

    std::optional<std::string> message;
    std::uint32_t exit_code = 0;
    for (;;) {
        if (render_stop_requested()) {
            // At the program's exit nothing Blender started may outlive it.
            if (render_exit_flag().load()) platform::end_process_tree(process);
            else end_process(process);
            message = "渲染已停止";
            break;
        }
        if (!process.alive()) {
            const auto waited = platform::wait_for_exit(process);
            if (!waited) {
                end_process(process);
                message = "读取 Blender 渲染状态失败：" + waited.error();
            } else {
                exit_code = static_cast<std::uint32_t>(*waited);
            }
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            end_process(process);
            message = "Blender 渲染超过 30 分钟仍未结束，已终止。";
            break;
        }
        wait_a_moment(process, poll_interval);
    }
    BlenderRunOutcome outcome{exit_code, out.finish(), err.finish()};
    if (message) return std::unexpected(std::move(*message));
    return outcome;
}

bool blender_run_failed(const BlenderRunOutcome& outcome, std::string_view marker) {
    if (base::lossy_utf8(outcome.standard_error).find(marker) != std::string::npos) return true;
    return base::lossy_utf8(outcome.standard_output).find(marker) != std::string::npos || outcome.exit_code != 0;
}

bool blender_run_failed(const BlenderRunOutcome& outcome) { return blender_run_failed(outcome, marker_word); }

std::string blender_script_failure_message(const BlenderRunOutcome& outcome) {
    // The script's own sentence after its marker is the reason the user reads; Blender's other
    // output only explains a run that ended without one.
    for (const auto* output : {&outcome.standard_error, &outcome.standard_output}) {
        if (const auto reason = extract_render_error_line(base::lossy_utf8(*output))) {
            const auto trimmed_reason = platform::trim_unicode(*reason);
            if (!trimmed_reason.empty()) return std::string(trimmed_reason);
        }
    }
    return blender_render_failure_message(outcome.exit_code, outcome.standard_output, outcome.standard_error);
}

std::optional<fs::path> find_blender_python(const BlenderInstallation& installation) {
    const fs::path executable(trimmed(installation.executable));
    if (!executable.has_parent_path()) return std::nullopt;
    const auto dir = executable.parent_path();
    std::vector<fs::path> folders;
    const auto version = trimmed(installation.version);
    if (!version.empty()) {
        folders.push_back(dir / version);
        const auto first_dot = version.find('.');
        if (first_dot != std::string::npos) {
            const auto second_dot = version.find('.', first_dot + 1);
            folders.push_back(dir / version.substr(0, second_dot));
        }
    }
    std::error_code error;
    fs::directory_iterator entries(dir, error);
    if (!error) {
        for (const auto& entry : entries) {
            std::error_code kind_error;
            if (entry.is_symlink(kind_error) || kind_error) continue;
            if (entry.is_directory(kind_error) && !kind_error) folders.push_back(entry.path());
        }
    }
    for (const auto& folder : folders)
        if (auto found = python_in(folder / "python" / "bin")) return found;
    return std::nullopt;
}

std::shared_ptr<const RenderRecordAccess> render_record_access() {
    std::lock_guard lock(access_mutex);
    return installed_access;
}

void install_render_record_access(RenderRecordAccess access) {
    auto shared = std::make_shared<const RenderRecordAccess>(std::move(access));
    std::lock_guard lock(access_mutex);
    installed_access = std::move(shared);
}

std::expected<void, std::string> render_item_in_blender(const ResourceRenderQueueItem& item,
                                                        const BlenderRenderRun& run) {
    const auto access = render_record_access();
    if (!access || !access->find_record || !access->store_previews)
        return std::unexpected(std::string(render_record_access_missing));
    auto found = access->find_record(item.resource_id);
    if (!found) return std::unexpected("渲染资源已不存在");
    const LocalResourceFile record = std::move(*found);
    if (auto unchanged = check_queued_source_unchanged(item, record); !unchanged) return unchanged;
    if (base::normalize_workspace_name(run.workspace) == base::workspace_max)
        return std::unexpected("3ds Max 材质必须通过常驻批处理渲染；当前任务未进入批处理。");
    const auto kind = base::resource_record_kind(record);
    if (!is_renderable_asset_type(kind)) return std::unexpected("这个资源类型暂不支持 Blender 生成预览");
    if (!run.installation) return std::unexpected("未检测到可用于渲染的 Blender");
    const auto source = resource_blend_or_file_path(record);
    if (!base::is_file(source)) return std::unexpected("渲染资源文件不存在或已被移动");
    const fs::path executable(run.installation->executable);
    if (!base::is_file(executable)) return std::unexpected("所选 Blender 可执行文件不可用");

    const bool beside_source = platform::trim_unicode(record.import_mode) != "link";
    const auto outputs =
        choose_preview_output_paths(source, render_preview_paths(record.resource_id, "jpg"), beside_source);

    const auto folder = blender_render_folder();
    if (auto made = base::ensure_dir_created(folder); !made) return std::unexpected(made.error());
    const auto script = folder / blender_render_script_name;
    if (auto written = base::write_file_atomically(script, blender_render_script()); !written)
        return std::unexpected(written.error());
    const auto now = run.now_seconds ? run.now_seconds() : base::unix_time_seconds();
    const auto job = blender_render_job_path(folder, record.resource_id, now);
    const auto job_text = blender_render_job_text(record, run.options, find_material_preview_scene(), outputs.preview);
    if (auto written = base::write_file_atomically(job, job_text); !written) return std::unexpected(written.error());

    const auto before = mark_of(outputs.preview);
    auto ran = run_blender_render_process(
        blender_process_launch(executable, {"--background", "--factory-startup", "--disable-autoexec", "--python",
                                            script.string(), "--", job.string()}),
        run.time_limit);
    std::error_code ignored;
    fs::remove(job, ignored);  // the job served its run; a job that cannot be removed harms nothing
    if (!ran) return std::unexpected(ran.error());
    if (blender_run_failed(*ran)) return std::unexpected(blender_script_failure_message(*ran));
    if (!written_since(outputs.preview, before)) return std::unexpected("Blender 未生成预览图");
    if (auto thumbnail = write_render_thumbnail(outputs.preview, outputs.thumbnail); !thumbnail)
        return std::unexpected(thumbnail.error());
    return access->store_previews(record, outputs.thumbnail, outputs.preview);
}

}  // namespace vantorel::preview
