/*
 * Answers whether a running render should stop or pause, and changes the queue store accordingly.
 * Requests arrive by two ways, atomic flags inside this process and fields in the queue file, and
 * the checks look at the flags first. When a run is interrupted, the suspend function loads the
 * store under the file lock, applies the stop or else the pause, returns the item to waiting and
 * saves. The guard clears the run record, and all item times come from one clock that can be
 * fixed.
 */
#include "preview/render_signals.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "platform/path_components.hpp"
#include "preview/files/render_queue_store.hpp"

namespace vantorel::preview {

namespace {

// `fixed_seconds` counts only while this is true.
std::atomic<bool> clock_fixed{false};
std::atomic<std::uint64_t> fixed_seconds{0};

// The request of the active workspace's queue file; a load failure is printed and counts as none.
template <class Request>
bool file_requests(Request request) {
    // Loads the file anew on each call, so a request written by another process is seen at the
    // next check.
    auto store = load_workspace_render_queue(base::active_workspace());
    if (!store) {
        fmt::print(stderr, "{}\n", store.error());
        return false;
    }
    return request(*store);
}

}  // namespace

std::atomic<bool>& render_stop_flag() {
    static std::atomic<bool> flag{false};
    return flag;
}

std::atomic<bool>& render_pause_flag() {
    static std::atomic<bool> flag{false};
    return flag;
}

std::atomic<bool>& render_exit_flag() {
    static std::atomic<bool> flag{false};
    return flag;
}

ActiveRenderWorkspaceGuard& ActiveRenderWorkspaceGuard::operator=(ActiveRenderWorkspaceGuard&& other) noexcept {
    // Without this test a self-move would release the guard's own record and lose its folder.
    if (this != &other) {
        release();
        directory_ = std::exchange(other.directory_, std::nullopt);
    }
    return *this;
}

void ActiveRenderWorkspaceGuard::release() noexcept {
    if (!directory_) return;
    // The folder is taken out before the lock is tried, so a second release does nothing, even
    // after a poisoned lock.
    const std::filesystem::path directory = *std::exchange(directory_, std::nullopt);
    auto record = active_render_workspace().lock();
    if (!record) return;  // poisoned: the record is left as it is
    std::optional<ActiveRenderRun>& run = **record;
    // The record may belong to a newer run by now: a guard for "/r/max" leaves a record of
    // "/r/blender" alone.
    if (run && same_path_components(run->directory, directory)) run = std::nullopt;
}

bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b) {
    const auto left = platform::path_components(a.native());
    const auto right = platform::path_components(b.native());
    // Kind and text must both match, and `equal` also fails on different lengths, so "/r" is not
    // "/r/max".
    return std::ranges::equal(left, right, [](const platform::PathComponent& x, const platform::PathComponent& y) {
        return x.kind == y.kind && x.text == y.text;
    });
}

bool render_stop_requested() {
    // The flags come first because they need no file access and hold even when the file cannot be
    // loaded.
    if (render_exit_flag().load() || render_stop_flag().load()) return true;
    return file_requests([](const ResourceRenderQueueStore& store) { return store.stop_requested; });
}

bool render_pause_requested() {
    if (render_pause_flag().load()) return true;
    return file_requests([](const ResourceRenderQueueStore& store) { return store.pause_requested; });
}

bool finish_render_stop(ResourceRenderQueueStore& store) {
    const std::uint64_t now = render_queue_now_seconds();
    // Exit is tested before a stop, so that a stop requested at the same time does not overwrite
    // the item messages. The process flags stay set, and later checks keep answering stop.
    if (render_exit_flag().load()) {
        // The program is going: what was rendering waits for the next run as it stood.
        for (auto& item : store.items) {
            if (item.status != "rendering") continue;
            item.status = "pending";
            item.updated_at = now;
        }
        clear_render_run_state(store);
        return true;
    }
    // Nothing has been touched yet, so the caller can go on to apply a pause to the same store.
    if (!store.stop_requested && !render_stop_flag().load()) return false;
    for (auto& item : store.items) {
        if (item.status != "rendering") continue;
        item.status = "pending";
        item.message = std::string(render_stopped_message);
        item.updated_at = now;
    }
    clear_render_run_state(store);
    // A pause still waiting is dropped together with the stop. If either flag stayed set, the next
    // run in this process would be interrupted at its first check.
    render_pause_flag().store(false);
    render_stop_flag().store(false);
    return true;
}

void apply_render_pause(ResourceRenderQueueStore& store) {
    store.running = false;
    store.paused = true;
    store.pause_requested = false;
    store.owner_pid = 0;
    store.owner_start_time = 0;
    render_pause_flag().store(false);
}

std::expected<ResourceRenderQueueStore, std::string> suspend_render_queue_at_item(std::string_view resource_id) {
    auto workspace = render_queue_workspace(base::active_workspace());
    if (!workspace) return std::unexpected(workspace.error());
    // Held across load, change and save, so that no other holder's edit of the file is overwritten
    // by an older copy.
    auto lock = render_queue_file_lock().lock();
    if (!lock) return std::unexpected(std::string(render_queue_busy_message));
    auto path = render_queue_path_for_workspace(*workspace);
    if (!path) return std::unexpected(path.error());
    auto store = load_render_queue_store(*lock, *path, *workspace);
    if (!store) return std::unexpected(store.error());
    // A stop outranks a pause: the pause is applied only when no stop or exit was found.
    const bool stopped = finish_render_stop(*store);
    if (!stopped) apply_render_pause(*store);
    for (auto& item : store->items) {
        if (item.resource_id != resource_id) continue;
        // Matters after a pause, which leaves item states alone; a stop has already turned every
        // rendering item to pending.
        if (item.status == "rendering") item.status = "pending";
        // Set whatever the item's status was, except on exit, when the old message is kept for the
        // next run.
        if (!render_exit_flag().load()) item.message = stopped ? std::string(render_stopped_message) : "";
        item.updated_at = render_queue_now_seconds();
        break;
    }
    if (auto saved = save_render_queue_store(*lock, *path, *store); !saved) return std::unexpected(saved.error());
    return std::move(*store);
}

std::uint64_t render_queue_now_seconds() {
    if (clock_fixed.load()) return fixed_seconds.load();
    return base::unix_time_seconds();
}

ScopedRenderQueueClock::ScopedRenderQueueClock(std::uint64_t seconds) {
    // The time is stored before the switch, so a reader that sees the clock fixed does not get the
    // earlier value.
    fixed_seconds.store(seconds);
    clock_fixed.store(true);
}

ScopedRenderQueueClock::~ScopedRenderQueueClock() { clock_fixed.store(false); }

}  // namespace vantorel::preview
