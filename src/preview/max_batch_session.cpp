/*
 * Runs one 3ds Max process over a prepared batch and carries its results back into the render
 * queue. The two sides talk through files in the job folder: a result file per entry, a pause file
 * written here, and a session result read when entries are left without an answer. The session
 * prepares a profile, starts the process and polls until it exits, stalls or is stopped, then
 * polls a last time, settles the unfinished entries and deletes the folder. The set of done ids is
 * shared by all polls, so an entry is settled once. Window placement runs on its own thread and
 * has no effect on the results.
 */
#include "preview/max_batch_session.hpp"

#include <fcntl.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/pending_temp_file.hpp"
#include "base/pipe_drain.hpp"
#include "base/process_helpers.hpp"
#include "base/process_outcome.hpp"
#include "platform/failure_log.hpp"
#include "platform/unicode_text.hpp"
#include "preview/blender_render.hpp"
#include "preview/max_preview_scene.hpp"
#include "preview/render_diagnostics.hpp"
#include "preview/render_outputs.hpp"
#include "preview/render_signals.hpp"

namespace vantorel::preview {

namespace fs = std::filesystem;

namespace {

// The fallback keeps messages readable when the index has no table row.
std::string_view renderer_name(std::size_t renderer) {
    const auto* found = max_preview_renderer(renderer);
    return found != nullptr ? found->display_name : std::string_view("3ds Max");
}

// A folder that already exists is not an error, which lets a profile folder be used again by later
// sessions.
std::expected<void, std::string> create_folder(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return std::unexpected(base::error_text(error));
    return {};
}

// Changes memory only; the caller persists the queue and emits progress. The id is marked as
// changed even when the queue no longer holds the item.
void set_item(RenderRunState& state, std::string_view id, std::string status, std::string message) {
    if (auto* item = max_batch_item(state.working_copy, id)) {
        item->status = std::move(status);
        item->message = std::move(message);
        item->updated_at = render_queue_now_seconds();
    }
    state.changed.emplace(id);
}

// The preview pair of an entry whose script said "OK", stored in the resource's record.
std::expected<void, std::string> finish_max_batch_entry(const MaxBatchEntry& entry, std::string_view renderer) {
    const std::string r(renderer);
    std::error_code error;
    // An "OK" alone is not enough: the image must be on disk.
    if (!fs::is_regular_file(entry.temp_preview, error)) return std::unexpected(r + " 未生成材质预览图");
    // Has to come before the thumbnail, which is made from the same file and so gets the same
    // background.
    if (entry.white) {
        if (auto whitened = whiten_preview_background(entry.temp_preview); !whitened)
            return std::unexpected("无法生成白底预览图：" + whitened.error());
    }
    if (auto thumbnail = write_render_thumbnail(entry.temp_preview, entry.temp_thumbnail); !thumbnail)
        return std::unexpected(r + " 生成了无效的材质预览图：" + thumbnail.error());
    if (auto installed = install_rendered_previews(entry.temp_thumbnail, entry.temp_preview, entry.final_thumbnail,
                                                   entry.final_preview);
        !installed)
        return std::unexpected("无法保存 " + r + " 预览图：" + installed.error());
    // The record is updated last, so it is not pointed at the new previews until they have been
    // installed. A failure here still fails the entry, although the files are already in place.
    const auto access = render_record_access();
    if (!access || !access->store_previews) return std::unexpected("资源库尚未就绪，无法记录渲染结果");
    return access->store_previews(entry.record, entry.final_thumbnail, entry.final_preview);
}

// Guards installed_finder, which is set and read through the two functions that take this lock.
std::mutex finder_mutex;
ProcessWindowFinder installed_finder;

// Returns a copy, so the finder itself runs without the lock held.
ProcessWindowFinder window_finder() {
    std::lock_guard lock(finder_mutex);
    return installed_finder;
}

// Adds in 64 bits and clamps at the top: 2147483640 plus 18 gives 2147483647. There is no clamp at
// the bottom, so offset must not be negative; both callers pass zero or more.
std::int32_t saturating_add(std::int32_t base, std::int64_t offset) {
    return static_cast<std::int32_t>(std::min<std::int64_t>(static_cast<std::int64_t>(base) + offset, INT32_MAX));
}

}  // namespace

// The pointer leads into the store's items, so look the item up again after the store has been
// refreshed or replaced.
ResourceRenderQueueItem* max_batch_item(ResourceRenderQueueStore& store, std::string_view resource_id) {
    for (auto& item : store.items)
        if (item.resource_id == resource_id) return &item;
    return nullptr;
}

// Whole files only: 3ds Max polls for some of them (the pause request) while they are written.
std::expected<void, std::string> write_max_batch_file(const fs::path& path, std::string_view text) {
    base::AtomicWriteOptions options;
    options.mode = 0644;
    return base::write_file_atomically(path, text, options);
}

// The same executable and version give the same name, so sessions of one installation share a
// profile folder. Both parts are trimmed, so stray spaces do not create a second profile.
std::string max_preview_profile_name(const MaxInstallation& installation) {
    std::string bytes(platform::trim_unicode(installation.executable));
    // The zero byte keeps the parts apart: without it "ab" with "c" and "a" with "bc" would hash
    // alike.
    bytes.push_back('\0');
    bytes += platform::trim_unicode(installation.version);
    return "max-" + base::bytes_sha256_hex(bytes).substr(0, 16);
}

// The folders belong to the installation and outlive the session, while the ini lies in the job
// folder and goes with it. job_dir must already exist.
std::expected<MaxPreviewProfile, std::string> prepare_max_preview_profile(const fs::path& job_dir,
                                                                          const MaxInstallation& installation) {
    MaxPreviewProfile profile;
    profile.folder = base::workspace_temp_dir() / "material-preview-max-profile" / max_preview_profile_name(installation);
    profile.startup = profile.folder / "empty-startup";
    profile.user_settings = profile.folder / "User Settings";
    profile.ini = job_dir / max_profile_ini_name;
    if (auto created = create_folder(profile.startup); !created) return std::unexpected(created.error());
    if (auto created = create_folder(profile.user_settings); !created) return std::unexpected(created.error());
    const std::string startup = profile.startup.string();
    // Both startup script entries name the same folder, which is created here and given no files,
    // so no scripts are picked up from the user's usual folders.
    const std::string ini = "[Directories]\r\nStartup Scripts=" + startup + "\r\nAdditional Startup Scripts=" + startup +
                            "\r\n";
    if (auto written = write_max_batch_file(profile.ini, ini); !written) return std::unexpected(written.error());
    return profile;
}

void configure_max_preview_command(platform::ProcessLaunch& command, const fs::path& scene, const fs::path& job_script,
                                   const MaxPreviewProfile& profile, const fs::path& templates_dir) {
    // Derived from the script path, and must be the session's job_dir: the session writes the
    // pause file and reads the session result there.
    const fs::path job_dir = job_script.parent_path();
    // The -mxs expression is a constant. The path of the job script travels in the environment
    // instead, so it needs no quoting inside MAXScript.
    command.arguments = {"-q", "-silent", "-safescene", "ON", "-i", profile.ini.string(), scene.string(), "-mxs",
                         std::string(max_job_loader_expression)};
    command.environment = {
        {"VANTOREL_PREVIEW_JOB_SCRIPT", job_script.string()},
        {"ADSK_3DSMAX_APPDATA_DIR", profile.folder.string()},
        {"ADSK_3DSMAX_USERSETTINGS_DIR", profile.user_settings.string()},
        {"ADSK_3DSMAX_STARTUPSCRIPTS_ADDON_DIR", profile.startup.string()},
        {"ADSK_3DSMAX_SAFE_SCENE", "1"},
        {"VANTOREL_PREVIEW_TEMPLATE_DIRECTORY", templates_dir.string()},
        {"VANTOREL_PREVIEW_PAUSE_FILE", (job_dir / max_pause_file_name).string()},
        {"VANTOREL_PREVIEW_SESSION_RESULT", (job_dir / max_session_result_name).string()},
    };
    command.working_directory = templates_dir;
    // Needed by the session, which drains both pipes and uses the text to explain a failure.
    command.output = platform::ChildOutput::Capture;
}

// Returns true when at least one entry changed, which the session takes as a sign of life. A
// result file that is missing, empty or holds other text changes nothing and is read again at the
// next poll.
std::expected<bool, std::string> poll_max_batch_results(platform::AppHandle& app, RenderRunState& state,
                                                        const std::vector<MaxBatchEntry>& entries,
                                                        std::size_t renderer, ResourceIdSet& done) {
    const std::string r(renderer_name(renderer));
    bool progressed = false;
    for (const auto& entry : entries) {
        const std::string& id = entry.item.resource_id;
        // The result file stays on disk after it has been handled; without this check each poll
        // would install the same entry again.
        if (done.contains(id)) continue;
        std::error_code error;
        if (!fs::is_regular_file(entry.result_file, error)) continue;
        const std::string bytes = base::read_file_bytes(entry.result_file).value_or(std::string());
        // Trimmed so that a line end does not matter: "OK" followed by CR LF still counts as "OK".
        const std::string text(platform::trim_unicode(bytes));
        if (text == "RUNNING") {
            const auto* item = max_batch_item(state.working_copy, id);
            // Compared with the queue rather than a local flag: repeated "RUNNING" reads are
            // silent, but a status that a refresh has changed is set to "rendering" again.
            if (item != nullptr && item->status == "rendering") continue;
            set_item(state, id, "rendering", "正在使用 " + r + " 高质量场景渲染");
            progressed = true;
        } else if (text == "OK") {
            auto finished = finish_max_batch_entry(entry, r);
            if (finished) set_item(state, id, "completed", r + " 高质量预览已生成");
            else set_item(state, id, "failed", finished.error());
            // Done even when finishing failed: the entry keeps its own error and is not given the
            // session's general message later.
            done.emplace(id);
            progressed = true;
        } else if (text.starts_with("ERROR:")) {
            // Drops the six characters of the prefix, so "ERROR: no camera" gives "no camera"; the
            // text is then cut to the common limit.
            const std::string reason(platform::trim_unicode(std::string_view(text).substr(6)));
            set_item(state, id, "failed", platform::first_unicode_chars(reason, base::process_text_limit));
            done.emplace(id);
            progressed = true;
        }
    }
    // Nothing is saved or sent for a quiet poll, which is the usual case between results.
    if (!progressed) return false;
    ResourceIdSet protected_ids;
    for (const auto& entry : entries) protected_ids.emplace(entry.item.resource_id);
    if (auto persisted = persist_runner_queue(state.working_copy, protected_ids); !persisted)
        return std::unexpected(persisted.error());
    emit_resource_render_progress(app, state, true);
    return true;
}

// ---- window placement -------------------------------------------------------------------------

platform::Rect max_window_rect(const std::optional<platform::Monitor>& monitor) {
    // A fixed place for when the monitor is not known.
    if (!monitor) return {640, 36, 560, 420};
    // Signed 64-bit, so that w - 32 goes below zero on a tiny monitor instead of wrapping around.
    std::int64_t w = monitor->rect.width;
    std::int64_t h = monitor->rect.height;
    if (w > INT32_MAX || h > INT32_MAX) {
        w = 1920;
        h = 1080;
    }
    // Aims at 42% of the width, at least 480, then caps it at 600 and at the monitor less 32, with
    // 1 as the floor. On a 1920x1080 monitor at 0,0 that is 806, capped to 600; the height is 496
    // and the window lands at 1302,18. On a width of 400 the last cap wins and gives 368.
    const std::int64_t width = std::max<std::int64_t>(1, std::min({std::int64_t{600}, std::max<std::int64_t>(480, w * 42 / 100), w - 32}));
    const std::int64_t height = std::max<std::int64_t>(1, std::min({std::int64_t{520}, std::max<std::int64_t>(360, h * 46 / 100), h - 32}));
    return {saturating_add(monitor->rect.x, std::max<std::int64_t>(0, w - width - 18)),
            saturating_add(monitor->rect.y, 18), static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

// Affects placers started later; a running one keeps the copy it was given.
void install_max_window_finder(ProcessWindowFinder finder) {
    std::lock_guard lock(finder_mutex);
    installed_finder = std::move(finder);
}

void place_max_window(platform::AppHandle& app, std::uint32_t process_id, const ProcessWindowFinder& finder) {
    std::optional<platform::Monitor> monitor;
    if (auto main = app.get_window("main")) {
        if (auto current = main->current_monitor()) monitor = *current;
    }
    const platform::Rect rect = max_window_rect(monitor);
    if (!finder) return;
    // The window may not exist yet just after the process starts, so it is looked for up to 100
    // times with 100 ms between, about ten seconds. After that the window stays where it is.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (auto window = finder(app, process_id)) {
            // Shown without activation, so it does not take the focus from the user. A failure is
            // only logged, and placing is tried all the same.
            platform::log_failure(app.show_foreign_window_without_activating(*window),
                                  "[preview] showing the 3ds Max window {}", *window);
            platform::log_failure(app.place_foreign_window(*window, rect), "[preview] placing the 3ds Max window {}",
                                  *window);
            return;
        }
        app.sleep_for(std::chrono::milliseconds(100));
    }
}

void spawn_max_window_placer(platform::AppHandle& app, std::uint32_t process_id) {
    // The thread holds this shared handle and its own copy of the finder, not the caller's app
    // reference, because it may still run after this function has returned.
    auto handle = app.shared_handle();
    if (!handle) return;
    auto finder = window_finder();
    if (!finder) return;
    const bool started = app.runtime().spawn_thread(
        "3ds Max window placement", [handle, process_id, finder = std::move(finder)](std::stop_token stop) {
            if (!stop.stop_requested()) place_max_window(*handle, process_id, finder);
        });
    // Placement is a nicety: a session whose window stays where 3ds Max put it renders the same.
    (void)started;
}

// ---- session ----------------------------------------------------------------------------------

MaxCycleOutcome run_max_batch_session(platform::AppHandle& app, RenderRunState& state, const MaxBatchSession& session,
                                      const MaxSessionTiming& timing) {
    // Returns next when the batch has been settled, end after a stop or a pause, and fail when the
    // setup, the process start or the queue itself fails. Entries that failed to render do not
    // make the session fail.
    const std::string r(renderer_name(session.renderer));
    const auto* renderer = max_preview_renderer(session.renderer);
    const fs::path scene =
        session.templates_dir / (renderer != nullptr ? std::string(renderer->template_name) : std::string());

    auto profile = prepare_max_preview_profile(session.job_dir, session.installation);
    if (!profile) {
        std::error_code ignored;  // the job folder is scratch space; a leftover is harmless
        fs::remove_all(session.job_dir, ignored);
        return MaxCycleOutcome::fail("创建 3ds Max 材质预览隔离环境失败：" + profile.error());
    }
    platform::ProcessLaunch command;
    command.program = std::string(platform::trim_unicode(session.installation.executable));
    configure_max_preview_command(command, scene, session.job_script, *profile, session.templates_dir);
    auto started = platform::start_process(command);
    if (!started) return MaxCycleOutcome::fail("启动 " + r + " 批量预览失败：" + started.error().message);

    platform::TrackedProcess process = std::move(started->process);
    spawn_max_window_placer(app, static_cast<std::uint32_t>(process.pid()));
    // Both drains are set up before the loop, since a child process blocks once a pipe that nobody
    // reads is full.
    base::PipeDrain standard_output(std::move(started->stdout_pipe));
    base::PipeDrain standard_error(std::move(started->stderr_pipe));

    // Ending the run while 3ds Max lives would leave it writing into the job folder unwatched,
    // beside the 3ds Max of the next run: it is ended with its tree first.
    auto abandon = [&](std::string failure) {
        // Killed before the drains are finished: a pipe reaches its end only when the processes
        // writing to it are gone.
        base::kill_process_tree(process);
        (void)standard_output.finish();  // the outputs of an abandoned session explain nothing
        (void)standard_error.finish();
        return MaxCycleOutcome::fail(std::move(failure));
    };

    ResourceIdSet protected_ids;
    for (const auto& entry : session.entries) protected_ids.emplace(entry.item.resource_id);
    ResourceIdSet done;
    // Counts from the start of the process, so the stall limit also covers the time 3ds Max needs
    // to load before its first result.
    auto last_progress = std::chrono::steady_clock::now();
    bool pause_written = false;
    bool stopped = false;
    // Stays like this when the process is killed for a stop or a stall, or when its state cannot
    // be read; only a real exit replaces it.
    base::ProcessOutcome outcome = base::ProcessOutcome::no_exit_status();
    if (auto refreshed = refresh_runner_queue(state.working_copy, protected_ids); !refreshed)
        return abandon(refreshed.error());

    const fs::path pause_file = session.job_dir / max_pause_file_name;
    for (;;) {
        // Polled before the stop and exit checks, so results already written are taken over before
        // the loop can end.
        auto polled = poll_max_batch_results(app, state, session.entries, session.renderer, done);
        if (!polled) return abandon(polled.error());
        if (*polled) last_progress = std::chrono::steady_clock::now();
        if (render_stop_requested()) {
            stopped = true;
            base::kill_process_tree(process);
            break;
        }
        // A pause, unlike a stop, does not kill the process: the request is written once and the
        // loop goes on taking results until 3ds Max exits or stalls.
        if (!pause_written && render_pause_requested()) {
            platform::log_failure(write_max_batch_file(pause_file, "pause"), "[preview] writing {}", pause_file.string());
            pause_written = true;
        }
        // Two levels: an error means the process can no longer be watched, so it is killed; an
        // empty value means it is still running.
        auto exited = platform::try_wait_for_exit(process);
        if (!exited) {
            base::kill_process_tree(process);
            break;
        }
        if (*exited) {
            outcome = base::ProcessOutcome::exited_with(static_cast<std::uint32_t>(**exited));
            break;
        }
        // Measured from the last entry that changed, not from the start, so a long batch may run
        // on as long as results keep coming.
        if (std::chrono::steady_clock::now() - last_progress >= timing.stall_limit) {
            base::kill_process_tree(process);
            break;
        }
        std::this_thread::sleep_for(timing.poll_interval);
        if (auto refreshed = refresh_runner_queue(state.working_copy, protected_ids); !refreshed)
            return abandon(refreshed.error());
    }

    const std::string output = standard_output.finish();
    const std::string errors = standard_error.finish();
    if (auto refreshed = refresh_runner_queue(state.working_copy, protected_ids); !refreshed)
        return MaxCycleOutcome::fail(refreshed.error());
    // Catches what was written after the last poll in the loop, such as the "OK" of the final
    // entry just before 3ds Max exits.
    if (auto polled = poll_max_batch_results(app, state, session.entries, session.renderer, done); !polled)
        return MaxCycleOutcome::fail(polled.error());

    // A stop outranks a pause, and both outrank the failure branch, so entries cut off on request
    // are not reported as failed.
    if (stopped) {
        for (const auto& entry : session.entries) {
            const auto* item = max_batch_item(state.working_copy, entry.item.resource_id);
            // The ids are noted while the items still read "rendering", before the working copy is
            // handed to finish_render_stop.
            if (item != nullptr && item->status == "rendering") state.changed.insert(entry.item.resource_id);
        }
        if (!finish_render_stop(state.working_copy)) {
            // The flag was cleared meanwhile: the entries of this session still go back.
            for (const auto& entry : session.entries) {
                const auto* item = max_batch_item(state.working_copy, entry.item.resource_id);
                if (item != nullptr && item->status == "rendering")
                    set_item(state, entry.item.resource_id, "pending", "已停止，可重新开始");
            }
        }
    } else if (pause_written) {
        for (const auto& entry : session.entries) {
            const auto* item = max_batch_item(state.working_copy, entry.item.resource_id);
            // Only entries that had begun go back; finished ones keep their result and the ones
            // not yet begun are still "pending".
            if (item != nullptr && item->status == "rendering") set_item(state, entry.item.resource_id, "pending", "");
        }
        if (state.working_copy.pause_requested || render_pause_flag().load()) apply_render_pause(state.working_copy);
    } else if (done.size() < session.entries.size()) {
        // Read before the job folder is deleted below; a missing file counts as empty text.
        const std::string session_result =
            base::read_file_bytes(session.job_dir / max_session_result_name).value_or(std::string());
        // Written before the message is put together, so that its path can be added for the user.
        const auto log = write_max_preview_error_log(session.installation, r, scene, outcome, session_result, output,
                                                     errors);
        std::string message =
            max_session_failure_message(max_exit_failure_message(outcome, output, errors), session_result, r);
        if (log) message += "；诊断日志：" + log->string();
        message = platform::first_unicode_chars(message, base::process_text_limit);
        // One message for all entries without an answer, including those 3ds Max never reached.
        // With 10 entries and 7 done, 3 are failed here.
        for (const auto& entry : session.entries)
            if (!done.contains(entry.item.resource_id)) set_item(state, entry.item.resource_id, "failed", message);
    }

    if (auto persisted = persist_runner_queue(state.working_copy, protected_ids); !persisted)
        return MaxCycleOutcome::fail(persisted.error());
    emit_resource_render_progress(app, state, true);
    for (const auto& entry : session.entries) {
        std::error_code ignored;  // leftovers of a failed entry; a later render replaces them
        // Runs for successful entries too: removing a file that is no longer there is not an
        // error.
        fs::remove(entry.temp_thumbnail, ignored);
        fs::remove(entry.temp_preview, ignored);
    }
    std::error_code ignored;  // the job folder is scratch space; a leftover is harmless
    fs::remove_all(session.job_dir, ignored);
    // After a stop or pause the run must not start another batch. Otherwise the next cycle looks
    // for further pending items, even if this whole batch failed.
    return stopped || pause_written ? MaxCycleOutcome::end() : MaxCycleOutcome::next();
}

}  // namespace vantorel::preview
