// Blender asset-library jobs: Blender started headless with the job script "library.py" and a
// JSON job file, its progress relayed as "blender-library-progress" events, stopped on
// cancellation or after 30 minutes, its result.json answered.
//
// Job file members: `libraryAction` "scan" (`source`, `assetType`, `previewDirectory`; result a
// BlenderLibraryScan) or "reorganize" (`groups`: [{`output`, `assets`: [{`resourceId`, `source`,
// `name`, `kind`}]}]; result {`outputs`: [{`path`, `assets`: [{`resourceId`, `name`,
// `catalogId`?}]}]}); the runner adds `resultPath` and `progressPath`.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/library_records.hpp"

namespace vantorel::platform {
class AppHandle;
class TrackedProcess;
}  // namespace vantorel::platform

namespace vantorel::dcc {

inline constexpr std::string_view blender_library_progress_event = "blender-library-progress";
// A job running longer than this is stopped; exactly this long is still within the limit.
inline constexpr std::chrono::seconds blender_library_job_time_limit{1800};
inline constexpr std::chrono::milliseconds blender_library_job_poll_interval{150};

// The job script, compiled into the program.
extern const std::string_view blender_library_job_script;

// What a caller sees of a job's progress: each new progress object, as it would be sent.
using BlenderLibraryProgressObserver = std::function<void(const nlohmann::json& progress)>;

// Runs one job in `<base>/temp/blender-library/<seconds>-<n>` and blocks until it has ended:
// the JSON value Blender wrote to result.json, or the message to show. `cancel` is only read;
// without `app` no progress event is sent. `observe`, when set, is given each progress object
// that would be sent (with or without `app`), on the calling thread. The folder is removed once
// Blender was started (or failed to start); it stays only when the job files could not be
// written.
std::expected<nlohmann::json, std::string> run_blender_library_job(const std::filesystem::path& base,
                                                                   nlohmann::json job,
                                                                   const std::shared_ptr<std::atomic<bool>>& cancel,
                                                                   platform::AppHandle* app, std::string_view run_id,
                                                                   const BlenderLibraryProgressObserver& observe = {});

// The "reorganize" items of the scanned assets of one .blend file, in list order: `resourceId`
// the position as decimal text ("0" first), `source` the path, `name` and `kind` the asset's.
nlohmann::json scanned_assets_to_job_items(const std::vector<BlenderLibraryAsset>& assets,
                                           const std::filesystem::path& source);

// The progress relay of one job: fed each pass with the text of progress.json (none when it
// could not be read), it answers the event payload to send, if any. A text equal to the last
// one read is not sent again; a text that does not parse is remembered all the same; null
// counts as an empty object and other non-objects are not sent; `runId` is set in the payload.
class BlenderLibraryProgressRelay {
public:
    explicit BlenderLibraryProgressRelay(std::string run_id) : run_id_(std::move(run_id)) {}
    std::optional<std::string> next(const std::optional<std::string>& text);

private:
    std::string run_id_;
    std::optional<std::string> last_text_;
};

// Test seams for the runner; each unset member keeps the real behaviour.
struct BlenderLibraryJobSeams {
    std::optional<std::chrono::steady_clock::duration> time_limit;
    std::function<std::chrono::steady_clock::time_point()> clock;
    // Replaces the non-blocking question whether the process has ended.
    std::function<std::expected<std::optional<int>, std::string>(const platform::TrackedProcess&)> try_wait;
    std::optional<std::string> job_script;
    // Called with the child's process id right after a successful start.
    std::function<void(int pid)> started;
};

// Installs the seams for the rest of the process (none: the real behaviour again).
void set_blender_library_job_seams_for_test(std::optional<BlenderLibraryJobSeams> seams);

}  // namespace vantorel::dcc
