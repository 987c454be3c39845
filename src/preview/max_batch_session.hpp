// One 3ds Max process in batch mode renders a batch of material previews: an isolated profile per
// installation, the start options and variables, the poll of the per-entry result files, the
// finish of an entry into stored previews, the pause, stop and stall handling with the diagnostic
// of a failed session, and the placement of the 3ds Max window beside the main window.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_launch.hpp"
#include "platform/shell.hpp"
#include "preview/render_progress.hpp"
#include "records/comfyui_records.hpp"
#include "records/library_records.hpp"
#include "records/render_records.hpp"

namespace vantorel::preview {

// One material of a batch.
struct MaxBatchEntry {
    ResourceRenderQueueItem item;  // a copy of the queue item
    LocalResourceFile record;      // as read when the entry was prepared
    std::filesystem::path final_thumbnail;
    std::filesystem::path final_preview;
    std::filesystem::path temp_thumbnail;
    std::filesystem::path temp_preview;
    std::filesystem::path result_file;  // "<sanitized id>.result.txt" in the job folder
    bool white = false;
};

// What a cycle of the runner leads to.
struct MaxCycleOutcome {
    enum class Kind { next_cycle, end_run, fail_run, not_handled };
    Kind kind = Kind::next_cycle;
    std::string failure;  // with fail_run

    static MaxCycleOutcome next() { return {Kind::next_cycle, {}}; }
    static MaxCycleOutcome end() { return {Kind::end_run, {}}; }
    static MaxCycleOutcome fail(std::string text) { return {Kind::fail_run, std::move(text)}; }
    static MaxCycleOutcome unhandled() { return {Kind::not_handled, {}}; }
    bool operator==(const MaxCycleOutcome&) const = default;
};

inline constexpr std::string_view max_pause_file_name = "pause.request";
inline constexpr std::string_view max_session_result_name = "session.result.txt";
inline constexpr std::string_view max_profile_ini_name = "3dsmax-material-preview.ini";
// The MAXScript expression that loads the job script named by the variable (96 characters).
inline constexpr std::string_view max_job_loader_expression =
    "fileIn ((dotNetClass \"System.Environment\").GetEnvironmentVariable \"VANTOREL_PREVIEW_JOB_SCRIPT\")";

// The isolated profile of an installation.
struct MaxPreviewProfile {
    std::filesystem::path folder;         // <temp>/material-preview-max-profile/max-<p>
    std::filesystem::path user_settings;  // folder/User Settings
    std::filesystem::path startup;        // folder/empty-startup
    std::filesystem::path ini;            // J/3dsmax-material-preview.ini
};

// "max-" + the first 16 hexadecimal digits of the SHA-256 of the trimmed executable, a zero byte
// and the trimmed version.
std::string max_preview_profile_name(const MaxInstallation& installation);

// Creates the start-up and user settings folders of the installation's profile and writes the
// ini into the job folder; the error text otherwise.
std::expected<MaxPreviewProfile, std::string> prepare_max_preview_profile(const std::filesystem::path& job_dir,
                                                                          const MaxInstallation& installation);

// Adds the batch arguments, the eight variables and the working folder (the templates folder)
// to a launch whose program is set.
void configure_max_preview_command(platform::ProcessLaunch& command, const std::filesystem::path& scene,
                                   const std::filesystem::path& job_script, const MaxPreviewProfile& profile,
                                   const std::filesystem::path& templates_dir);

// Turns the result files of the entries not done yet into item changes; true when one
// progressed (then the working copy was persisted and a forced event sent), the persist failure
// otherwise.
std::expected<bool, std::string> poll_max_batch_results(platform::AppHandle& app, RenderRunState& state,
                                                        const std::vector<MaxBatchEntry>& entries,
                                                        std::size_t renderer, ResourceIdSet& done);

// The first item of the id in the store; none when it holds none.
ResourceRenderQueueItem* max_batch_item(ResourceRenderQueueStore& store, std::string_view resource_id);

// Creates or replaces a small file of the job folder; the error text otherwise.
std::expected<void, std::string> write_max_batch_file(const std::filesystem::path& path, std::string_view text);

// ---- window placement -------------------------------------------------------------------------

// The rectangle of the 3ds Max window beside the main window's monitor (none: no main window or
// no monitor).
platform::Rect max_window_rect(const std::optional<platform::Monitor>& monitor);

// The first visible top-level window of a process (none when there is none or the windows cannot
// be listed). The application fills it at start-up with its window enumeration; unset, no window
// is ever found.
using ProcessWindowFinder = std::function<std::optional<std::uint64_t>(platform::AppHandle&, std::uint32_t)>;
void install_max_window_finder(ProcessWindowFinder finder);

// The placement itself, on the calling thread: up to 100 tries 100 ms apart (on the app's clock),
// then one show without activation and one move of the window found.
void place_max_window(platform::AppHandle& app, std::uint32_t process_id, const ProcessWindowFinder& finder);

// Runs place_max_window with the installed finder on a runtime thread of its own.
void spawn_max_window_placer(platform::AppHandle& app, std::uint32_t process_id);

// ---- session ----------------------------------------------------------------------------------

struct MaxSessionTiming {
    std::chrono::milliseconds poll_interval{250};
    std::chrono::milliseconds stall_limit{600'000};  // without any progress
};

// The batch's inputs from the cycle.
struct MaxBatchSession {
    std::vector<MaxBatchEntry> entries;
    std::filesystem::path job_dir;
    std::filesystem::path templates_dir;
    MaxInstallation installation;
    std::size_t renderer = 0;
    std::filesystem::path job_script;
};

// Runs the batch in one 3ds Max process: next cycle, end of the run, or end of the run with a
// failure. Whenever the run ends while the process lives, the process tree is killed first.
MaxCycleOutcome run_max_batch_session(platform::AppHandle& app, RenderRunState& state, const MaxBatchSession& session,
                                      const MaxSessionTiming& timing = {});

}  // namespace vantorel::preview
