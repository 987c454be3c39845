/*
 * Prepares everything a probe run needs and hands it to the workflow runner. The saved
 * installation is loaded and checked, the server is found running or started on request, the
 * workflows are collected and the sample files staged. Two guard objects undo the side effects
 * when prepare_smoke_run returns: one deletes the samples, the other stops a server that was
 * started here. SmokeRunSetup can replace the clocks, the API probe and the pauses, and each
 * helper falls back to the real one when a replacement is not set.
 */
#include "workflow_probe/smoke_run.hpp"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "base/process_helpers.hpp"
#include "base/process_outcome.hpp"
#include "comfyui/installation.hpp"
#include "comfyui/path_keys.hpp"
#include "comfyui/server_probe.hpp"
#include "comfyui/server_process.hpp"
#include "platform/process_launch.hpp"
#include "platform/unicode_text.hpp"
#include "workflow_probe/smoke_runner.hpp"
#include "workflow_probe/smoke_samples.hpp"

namespace vantorel::workflow_probe {

namespace fs = std::filesystem;

namespace {

// The server the probe started, stopped with its whole tree and reaped when the run ends.
class StartedServer {
public:
    // Takes over the process: from here on the destructor ends it.
    explicit StartedServer(platform::TrackedProcess process) : process_(std::move(process)) {}
    // A copy would stop the same process tree a second time. Without copy there is no implicit
    // move either, so the object is built in place with emplace.
    StartedServer(const StartedServer&) = delete;
    StartedServer& operator=(const StartedServer&) = delete;
    ~StartedServer() { base::kill_process_tree(process_); }
    const platform::TrackedProcess& process() const { return process_; }

private:
    platform::TrackedProcess process_;
};

// The staged samples, deleted when the run ends whatever the runner answered.
class StagedSampleFiles {
public:
    // Copies the four paths, so the guard does not depend on the lifetime of `samples`.
    explicit StagedSampleFiles(const SmokeSamples& samples)
        : paths_{samples.image.path, samples.audio.path, samples.video.path, samples.model3d.path} {}
    StagedSampleFiles(const StagedSampleFiles&) = delete;
    StagedSampleFiles& operator=(const StagedSampleFiles&) = delete;
    ~StagedSampleFiles() {
        for (const fs::path& path : paths_) {
            std::error_code error;
            // A sample left behind is harmless and the report is what the user waits for.
            (void)fs::remove(path, error);
        }
    }

private:
    std::vector<fs::path> paths_;
};

void pause_for(const comfyui::ApiWait& wait, std::chrono::milliseconds pause) {
    if (wait.pause) wait.pause(pause);
    else std::this_thread::sleep_for(pause);
}

// For ordering only, never for opening a file: the conversion to UTF-8 may lose bytes and the case
// is folded.
std::string lower_path_key(const fs::path& path) { return platform::ascii_lowercase(base::lossy_utf8(path.native())); }

// Puts the four samples into the server's input folder under one shared stamp, each from the
// user's fixture if given or else from built-in bytes. The first failure ends the staging with its
// message.
std::expected<SmokeSamples, std::string> stage_samples(const SmokeOptions& options,
                                                       const ComfyUiInstallation& installation, std::uint64_t stamp) {
    const fs::path input = fs::path(installation.comfyui_root) / "input";
    SmokeSamples samples;
    samples.stamp = stamp;
    auto image = stage_sample(input, "image", options.image_fixture, stamp, "png", sample_png_bytes());
    if (!image) return std::unexpected(std::move(image.error()));
    samples.image = std::move(*image);
    auto audio = stage_sample(input, "audio", options.audio_fixture, stamp, "wav", sample_wav_bytes());
    if (!audio) return std::unexpected(std::move(audio.error()));
    samples.audio = std::move(*audio);
    const auto video_bytes = decode_video_sample();
    if (!video_bytes) return std::unexpected(video_bytes.error());
    auto video = stage_sample(input, "video", options.video_fixture, stamp, "mp4", *video_bytes);
    if (!video) return std::unexpected(std::move(video.error()));
    samples.video = std::move(*video);
    auto model = stage_sample(input, "model3d", options.model3d_fixture, stamp, "glb", sample_glb_bytes());
    if (!model) return std::unexpected(std::move(model.error()));
    samples.model3d = std::move(*model);
    return samples;
}

}  // namespace

// Polls until the API answers, the child exits, its state cannot be read or the deadline passes.
// On failure it ends the child's process tree itself, because the caller puts the child under
// StartedServer only after success.
std::expected<void, std::string> await_started_comfyui(const ComfyUiInstallation& installation,
                                                       const platform::TrackedProcess& child,
                                                       const SmokeRunSetup& setup) {
    const auto now = [&setup] { return setup.steady_now ? setup.steady_now() : std::chrono::steady_clock::now(); };
    // Fixed once before the loop, so slow probes use up the same time budget as the pauses.
    const auto deadline = now() + setup.start_deadline;
    std::string failure;
    while (now() < deadline) {
        if (setup.wait.probe ? setup.wait.probe(installation.port) : comfyui::probe_comfyui_api(installation.port)) {
            return {};
        }
        // Two layers: the outer one holds a failed query, the inner one is empty while the child
        // still runs. Hence the double dereference for the exit code below.
        const auto exited = platform::try_wait_for_exit(child);
        if (!exited) {
            failure = fmt::format("无法读取 ComfyUI 启动进程：{}", exited.error());
            break;
        }
        if (*exited) {
            failure = fmt::format("ComfyUI 启动后提前退出：{}", base::exit_status_text(static_cast<std::uint32_t>(**exited)));
            break;
        }
        pause_for(setup.wait, server_start_poll);
    }
    // No message so far means the loop ended at the deadline.
    if (failure.empty()) failure = "ComfyUI 启动超时。";
    // Done even when the child itself has exited, since processes it started may still be running.
    base::kill_process_tree(child);
    return std::unexpected(std::move(failure));
}

// Appends the folder's JSON files, subfolders included, to `workflows`, in no particular order;
// sort_workflow_list orders them later.
std::expected<void, std::string> scan_workflow_dir(const fs::path& folder, std::vector<fs::path>& workflows) {
    std::error_code error;
    // A missing folder is not an error, so an installation may lack either default folder.
    if (!fs::is_directory(folder, error)) return {};
    fs::directory_iterator entries(folder, error);
    if (error) {
        return std::unexpected(
            fmt::format("无法读取工作流目录 {}：{}", base::lossy_utf8(folder.native()), base::error_text(error)));
    }
    // A failed increment sets `error` and makes the iterator equal to the end, so the loop stops
    // and the check after it reports the failure.
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error) break;
        const fs::file_status status = entries->symlink_status(error);
        if (error) break;
        const fs::path& path = entries->path();
        // Links are neither followed nor listed, so a link back to a parent folder cannot cause
        // endless recursion. The status must come from symlink_status, which looks at the link
        // itself.
        if (fs::is_symlink(status)) continue;
        if (fs::is_directory(status)) {
            if (auto scanned = scan_workflow_dir(path, workflows); !scanned) return scanned;
        } else if (fs::is_regular_file(status) &&
                   platform::ascii_lowercase(base::lossy_utf8(path.extension().native())) == ".json") {
            workflows.push_back(path);
        }
    }
    if (error) return std::unexpected(fmt::format("无法读取工作流目录项：{}", base::error_text(error)));
    return {};
}

// Sorts by lower-cased path and merges neighbours that match regardless of case. For "/w/a.json"
// and "/w/A.json" the keys are equal, the exact text then puts "A" before "a", and "/w/A.json"
// stays.
void sort_workflow_list(std::vector<fs::path>& workflows) {
    // Keys are computed once per path rather than in each comparison.
    std::vector<std::pair<std::string, fs::path>> keyed;
    keyed.reserve(workflows.size());
    for (fs::path& path : workflows) keyed.emplace_back(lower_path_key(path), std::move(path));
    std::ranges::sort(keyed, [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return base::lossy_utf8(a.second.native()) < base::lossy_utf8(b.second.native());
    });
    workflows.clear();
    for (auto& [key, path] : keyed) {
        if (!workflows.empty() && comfyui::paths_equal_ignoring_case(workflows.back(), path)) continue;
        workflows.push_back(std::move(path));
    }
}

std::expected<std::vector<fs::path>, std::string> collect_smoke_workflows(const SmokeOptions& options,
                                                                          const ComfyUiInstallation& installation) {
    std::vector<fs::path> folders;
    // Either option switches the default folders off; with --workflow-file alone no folder is
    // scanned.
    if (!options.workflow_dirs.empty() || !options.workflow_files.empty()) {
        folders = options.workflow_dirs;
    } else {
        folders = {fs::path(installation.configured_root) / "workflows",
                   fs::path(installation.comfyui_root) / "user" / "default" / "workflows"};
    }
    std::vector<fs::path> workflows;
    for (const fs::path& folder : folders) {
        if (auto scanned = scan_workflow_dir(folder, workflows); !scanned) return std::unexpected(scanned.error());
    }
    sort_workflow_list(workflows);
    workflows.insert(workflows.end(), options.workflow_files.begin(), options.workflow_files.end());
    // The second pass puts the named files in their sorted places and drops those the scan had
    // already found.
    sort_workflow_list(workflows);
    // Cuts the merged, sorted list, so named files get no precedence: with five workflows and a
    // maximum of 3 the first three paths remain. The cast loses nothing because the value is below
    // size().
    if (options.max && *options.max < workflows.size()) workflows.resize(static_cast<std::size_t>(*options.max));
    return workflows;
}

std::expected<SmokeReport, std::string> prepare_smoke_run(const SmokeOptions& options, const SmokeRunSetup& setup) {
    const fs::path settings_path = setup.settings_path.value_or(comfyui::comfyui_settings_path());
    auto loaded = comfyui::load_comfyui_installation(settings_path);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    // A load that succeeds without an installation means none has been imported, which gets its
    // own message.
    if (!*loaded) return std::unexpected(std::string(comfyui::comfyui_not_imported_message));
    const ComfyUiInstallation installation = std::move(**loaded);
    if (!installation.valid) return std::unexpected(installation.issue.value_or("ComfyUI 安装无效。"));

    // Declared at function level so the server outlives the run, and before `staged`: destruction
    // runs in reverse, so the samples are deleted first and the server is stopped after them.
    std::optional<StartedServer> started;
    if (!comfyui::wait_for_comfyui_api(installation.port, server_probe_attempts, setup.wait)) {
        if (!options.start_if_needed) return std::unexpected(std::string(server_not_running_message));
        const auto plan = comfyui::build_comfyui_launch_plan(installation);
        if (!plan) return std::unexpected(plan.error());
        auto child = comfyui::spawn_comfyui_server(*plan);
        if (!child) return std::unexpected(std::move(child.error()));
        // No cleanup is needed on this return, as await_started_comfyui has already ended the
        // child.
        if (auto up = await_started_comfyui(installation, *child, setup); !up) return std::unexpected(up.error());
        started.emplace(std::move(*child));
    }

    auto workflows = collect_smoke_workflows(options, installation);
    if (!workflows) return std::unexpected(std::move(workflows.error()));
    const std::uint64_t stamp = setup.clock.unix_millis ? setup.clock.unix_millis() : base::unix_time_millis();
    const auto samples = stage_samples(options, installation, stamp);
    if (!samples) return std::unexpected(samples.error());
    // Needs a name: an unnamed temporary would be destroyed at the end of this statement and
    // delete the samples before the runner uses them.
    const StagedSampleFiles staged(*samples);
    return run_workflow_smoke_case(*workflows, settings_path, installation, *samples, setup.clock);
}

// The form the program's main function calls, with a default setup.
std::expected<SmokeReport, std::string> prepare_smoke_run(const SmokeOptions& options) {
    return prepare_smoke_run(options, SmokeRunSetup{});
}

}  // namespace vantorel::workflow_probe
