/*
 * Runs one Blender library job as a background process and returns the JSON it leaves behind. Each
 * run writes its script and job description into a folder of its own before Blender starts. A
 * polling loop then watches the cancel flag, the time limit, the progress file and the process's
 * exit, and passes changed progress through the relay to the app and the observer. Once the
 * process has ended or been killed, the answer is formed, and only then is the folder removed.
 * Test seams, shared behind a mutex, can replace the script, clock, limit and exit query.
 */
#include "dcc/blender_library_job.hpp"

#include <fcntl.h>

#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/file_io.hpp"
#include "base/file_operations.hpp"
#include "base/file_utils.hpp"
#include "base/library_json_write.hpp"
#include "base/pending_temp_file.hpp"
#include "base/process_failure_text.hpp"
#include "base/pipe_drain.hpp"
#include "dcc/blender_installations.hpp"
#include "platform/failure_log.hpp"
#include "platform/process_launch.hpp"
#include "platform/shell.hpp"

namespace vantorel::dcc {

namespace fs = std::filesystem;

namespace {

std::mutex& seams_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::optional<BlenderLibraryJobSeams>& seams_in_force() {
    static std::optional<BlenderLibraryJobSeams> seams;
    return seams;
}

// Returns a copy, so the lock is held only while copying and a running job keeps its seams even if
// a test replaces them meanwhile.
BlenderLibraryJobSeams current_seams() {
    std::lock_guard lock(seams_mutex());
    return seams_in_force().value_or(BlenderLibraryJobSeams{});
}

// A missing or unreadable file gives nullopt, which the polling loop takes as no new progress and
// the final read as no result.
std::optional<std::string> read_text(const fs::path& path) {
    auto bytes = base::read_file_bytes(path);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// `<base>/temp/blender-library/<seconds since 1970, 0 before>-<n>`.
fs::path job_folder_under(const fs::path& base) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Seconds alone would give two jobs started in the same second one folder, hence the counter.
    return base / "temp" / "blender-library" /
           fmt::format("{}-{}", seconds < 0 ? 0 : seconds, base::LibraryTempCounter::next());
}

void remove_job_folder(const fs::path& folder) {
    platform::log_failure(base::remove_path_if_exists(folder), "[blender-library] removing {}", folder.string());
}

// Replaces the error file of the last failed job; a failure is only logged.
void write_last_error(const fs::path& base, const std::string& combined) {
    // Lies outside the job folder, so the text outlives that folder's removal.
    const fs::path path = base / "profiles" / "blender-library-last-error.txt";
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
        platform::log_failure(std::expected<void, std::error_code>(std::unexpected(ec)), "[blender-library] {}",
                              path.parent_path().string());
        return;
    }
    platform::log_failure(base::write_file_atomically(path, combined), "[blender-library] writing {}",
                          path.string());
}

enum class Stop { cancelled, time_limit };

// Returns only after the process has exited or its tree was killed and waited for, so the caller
// can remove the folder afterwards.
std::expected<nlohmann::json, std::string> watch_and_answer(const fs::path& base, const fs::path& folder,
                                                            platform::StartedProcess started,
                                                            const std::shared_ptr<std::atomic<bool>>& cancel,
                                                            platform::AppHandle* app, std::string_view run_id,
                                                            const BlenderLibraryProgressObserver& observe,
                                                            const BlenderLibraryJobSeams& seams) {
    // Blender's output is read whole: the job's result and progress lines are in it.
    base::PipeDrain out(std::move(started.stdout_pipe), std::numeric_limits<std::size_t>::max());
    base::PipeDrain err(std::move(started.stderr_pipe), std::numeric_limits<std::size_t>::max());
    const platform::TrackedProcess& process = started.process;
    const auto now = [&seams] { return seams.clock ? seams.clock() : std::chrono::steady_clock::now(); };
    const auto limit = seams.time_limit.value_or(blender_library_job_time_limit);
    const auto is_cancelled = [&cancel] { return cancel && cancel->load(); };
    const fs::path progress_path = folder / "progress.json";
    BlenderLibraryProgressRelay relay{std::string(run_id)};

    const auto begin = now();
    std::optional<Stop> stop;
    int exit_code = 0;
    for (;;) {
        // Cancellation is tested before the exit query, so a job that finished during the last
        // sleep still counts as cancelled if the flag was set by then.
        if (is_cancelled()) {
            stop = Stop::cancelled;
            break;
        }
        // Strictly greater: a job exactly at the limit gets one more round.
        if (now() - begin > limit) {
            stop = Stop::time_limit;
            break;
        }
        if (auto payload = relay.next(read_text(progress_path))) {
            if (app) app->emit(blender_library_progress_event, *payload);
            // The payload is the relay's own dump of a valid object, so this parse needs no error
            // handling.
            if (observe) observe(nlohmann::json::parse(*payload));
        }
        auto ended = seams.try_wait ? seams.try_wait(process) : platform::try_wait_for_exit(process);
        if (!ended) {
            // Without a working exit query the loop could not tell when Blender ends, so the job
            // is given up and the query's error returned.
            platform::kill_process_tree(process);
            (void)platform::wait_for_exit(process);  // the query failed already; this only reaps
            return std::unexpected(ended.error());
        }
        if (*ended) {
            exit_code = **ended;
            break;
        }
        std::this_thread::sleep_for(blender_library_job_poll_interval);
    }
    if (stop) {
        platform::kill_process_tree(process);
        (void)platform::wait_for_exit(process);  // stopped on purpose: its status tells nothing
        // The flag is read again here, so a cancel that arrives while a timed-out job is being
        // killed is answered as cancelled.
        return std::unexpected(std::string(is_cancelled() ? "操作已取消。" : "处理时间较长，已停止本次操作。"));
    }

    const std::string standard_output = base::lossy_utf8(out.finish());
    const std::string standard_error = base::lossy_utf8(err.finish());
    if (exit_code != 0) {
        // The full output goes to the error file, while the caller gets just the extracted error
        // line or a general hint.
        const std::string combined = standard_output + "\n" + standard_error;
        write_last_error(base, combined);
        const auto marker = base::extract_render_error_line(combined);
        return std::unexpected("处理 Blender 资产失败：" + marker.value_or("请确认文件完整且 Blender 版本兼容。"));
    }
    // Exit code 0 does not prove that a result was written, so a missing file is an error of its
    // own.
    const auto result_text = read_text(folder / "result.json");
    if (!result_text) {
        return std::unexpected("Blender 没有生成处理结果。" +
                               base::blender_render_failure_message(0, standard_output, standard_error));
    }
    // With exceptions off, broken JSON comes back as a discarded value instead of throwing.
    auto result = nlohmann::json::parse(*result_text, nullptr, false);
    if (result.is_discarded()) return std::unexpected(std::string("无法读取 Blender 处理结果。"));
    return result;
}

}  // namespace

std::optional<std::string> BlenderLibraryProgressRelay::next(const std::optional<std::string>& text) {
    if (!text || text == last_text_) return std::nullopt;
    // Remembered before parsing, so a half-written text is tried once and skipped until the file
    // changes.
    last_text_ = text;
    auto value = nlohmann::json::parse(*text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    // A `null` text becomes an object holding just the run id. With run id "r1", `{"done":2}`
    // becomes `{"done":2,"runId":"r1"}`, while an array or a number is dropped.
    if (value.is_null()) value = nlohmann::json::object();
    if (!value.is_object()) return std::nullopt;
    value["runId"] = run_id_;
    return value.dump();
}

void set_blender_library_job_seams_for_test(std::optional<BlenderLibraryJobSeams> seams) {
    std::lock_guard lock(seams_mutex());
    seams_in_force() = std::move(seams);
}

std::expected<nlohmann::json, std::string> run_blender_library_job(const fs::path& base, nlohmann::json job,
                                                                   const std::shared_ptr<std::atomic<bool>>& cancel,
                                                                   platform::AppHandle* app, std::string_view run_id,
                                                                   const BlenderLibraryProgressObserver& observe) {
    const BlenderLibraryJobSeams seams = current_seams();
    // Looked up before anything is created, so a failed lookup leaves no folder behind.
    auto installation = launchable_blender(std::nullopt);
    if (!installation) return std::unexpected(installation.error());

    const fs::path folder = job_folder_under(base);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(base::error_text(ec));

    const fs::path script_path = folder / "library.py";
    const fs::path job_path = folder / "job.json";
    // Setting a key by name throws on an array or a plain value, so such a job is replaced by an
    // empty object.
    if (!job.is_object()) job = nlohmann::json::object();
    // These must be the same paths the watcher reads, as the script learns from the job where to
    // write.
    job["resultPath"] = (folder / "result.json").string();
    job["progressPath"] = (folder / "progress.json").string();

    const std::string_view script = seams.job_script ? std::string_view(*seams.job_script) : blender_library_job_script;
    {
        auto file = base::open_file(script_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (!file) return std::unexpected(base::error_text(file.error()));
        if (auto written = base::write_all(file->get(), script_path, script); !written)
            return std::unexpected(base::error_text(written.error()));
    }
    if (auto written = base::write_library_json_atomically(job_path, job.dump()); !written)
        return std::unexpected(written.error());

    platform::ProcessLaunch launch;
    launch.program = installation->executable;
    // `--python-exit-code 1` turns an uncaught Python exception into a non-zero exit, which the
    // watcher relies on to see failure; it must precede `--python`. Blender stops reading options
    // at `--`, leaving the job path to the script.
    launch.arguments = {"--background",   "--factory-startup", "--disable-autoexec", "--python-exit-code", "1",
                        "--python",       script_path.string(), "--",              job_path.string()};
    launch.output = platform::ChildOutput::Capture;
    auto started = platform::start_process(launch);
    if (!started) {
        remove_job_folder(folder);
        return std::unexpected("无法启动 Blender：" + started.error().message);
    }
    if (seams.started) seams.started(started->process.pid());
    auto answer = watch_and_answer(base, folder, std::move(*started), cancel, app, run_id, observe, seams);
    // The answer is already in memory here, so removing the result file loses nothing.
    remove_job_folder(folder);
    return answer;
}

nlohmann::json scanned_assets_to_job_items(const std::vector<BlenderLibraryAsset>& assets, const fs::path& source) {
    nlohmann::json items = nlohmann::json::array();
    for (std::size_t i = 0; i < assets.size(); ++i) {
        // The position serves as the id: two assets get "0" and "1", both with the same source. An
        // empty list gives an empty array, not null.
        items.push_back({{"resourceId", std::to_string(i)},
                         {"source", source.string()},
                         {"name", assets[i].name},
                         {"kind", assets[i].kind}});
    }
    return items;
}

}  // namespace vantorel::dcc
