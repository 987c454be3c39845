// How a render-queue run and the commands that steer it meet besides the queue file: the guard
// that clears this process's run record when the run ends, the two request flags, the checks
// every step of a run makes for a stop or a pause, the store changes a stop or a pause makes, and
// the return of an interrupted item to the queue file.
//
// The flags reach only this process's runner, at once and without reading the file; the
// requests in the queue file (`stopRequested`, `pauseRequested`) reach the runner of whichever
// process owns the run. The flags are set and cleared without any lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "preview/files/preview_states.hpp"
#include "records/render_records.hpp"

namespace vantorel::preview {

// The message of an item that a stop returned to "pending".
inline constexpr std::string_view render_stopped_message = "已停止，可重新开始";

// RenderStopFlag: asks this process's runner to stop. RenderPauseFlag: asks it to pause.
std::atomic<bool>& render_stop_flag();
std::atomic<bool>& render_pause_flag();
// Set once the program is exiting: every step of a run stops as for a stop (a Blender or 3ds Max
// process is ended with everything it started), and the run leaves its items "pending" with their
// messages as they were, to be rendered by the next run. Never cleared.
std::atomic<bool>& render_exit_flag();

// Owns the workspace folder of one recorded run (active_render_workspace()). Dropping it clears
// the record only when the recorded folder equals its own, compared component by component
// ("/r/max/" equals "/r/max"); a record of another folder stays, a poisoned lock is ignored.
class ActiveRenderWorkspaceGuard {
public:
    explicit ActiveRenderWorkspaceGuard(std::filesystem::path directory) : directory_(std::move(directory)) {}
    ActiveRenderWorkspaceGuard(ActiveRenderWorkspaceGuard&& other) noexcept
        : directory_(std::exchange(other.directory_, std::nullopt)) {}
    ActiveRenderWorkspaceGuard& operator=(ActiveRenderWorkspaceGuard&& other) noexcept;
    ActiveRenderWorkspaceGuard(const ActiveRenderWorkspaceGuard&) = delete;
    ActiveRenderWorkspaceGuard& operator=(const ActiveRenderWorkspaceGuard&) = delete;
    ~ActiveRenderWorkspaceGuard() { release(); }

private:
    void release() noexcept;

    std::optional<std::filesystem::path> directory_;  // none once moved from
};

// Whether two paths have the same components: separators repeated or at the end do not count.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether a stop (or a pause) was asked for: true when the flag (or, for a stop, the exit flag) is
// set, without reading the file;
// otherwise the request of the active workspace's queue file. A file that cannot be loaded counts
// as no request after its message and a line break went to the standard error stream.
bool render_stop_requested();
bool render_pause_requested();

// Applies a stop when the store's `stopRequested` or the stop flag is set: every "rendering" item
// becomes "pending" with "已停止，可重新开始", every run flag is cleared, `ownerPid` becomes 0 and
// both request flags are cleared. While the program exits (render_exit_flag), the items become
// "pending" with their messages unchanged and the request flags stay. False, and nothing changed,
// when no stop was asked for.
bool finish_render_stop(ResourceRenderQueueStore& store);

// Lets a pause take effect: not running, paused, no pause request, no owner; clears the pause
// flag. `stopRequested` and `idleMode` stay.
void apply_render_pause(ResourceRenderQueueStore& store);

// Under render_queue_file_lock(), on the active workspace's queue file: applies the stop that was
// asked for, or else the pause; puts the first item of the resource back to "pending" when it was
// "rendering", with "已停止，可重新开始" after a stop or an empty message after a pause; saves and
// answers the saved store.
std::expected<ResourceRenderQueueStore, std::string> suspend_render_queue_at_item(std::string_view resource_id);

// The `updatedAt` of a queue item changed now: base::unix_time_seconds(), or the time fixed by a
// living ScopedRenderQueueClock.
std::uint64_t render_queue_now_seconds();

// Test seam: fixes render_queue_now_seconds() while it lives.
class ScopedRenderQueueClock {
public:
    explicit ScopedRenderQueueClock(std::uint64_t seconds);
    ~ScopedRenderQueueClock();
    ScopedRenderQueueClock(const ScopedRenderQueueClock&) = delete;
    ScopedRenderQueueClock& operator=(const ScopedRenderQueueClock&) = delete;
};

}  // namespace vantorel::preview
