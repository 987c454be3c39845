// The process-wide state of the ComfyUI manager, registered as a managed state at start: the
// server process this program started, the resumable local scans, the running downloads and the
// online batch mark, all behind one poisonable lock.
//
// The lock is held only to check or swap an entry, never across a probe, a port test, a folder
// walk or a kill. Dropping the state closes the server's handle and leaves the server running:
// a server this program started outlives it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "comfyui/scan_session.hpp"
#include "platform/guarded.hpp"
#include "platform/tracked_process.hpp"

namespace vantorel::comfyui {

inline constexpr std::string_view runtime_lock_poisoned = "ComfyUI 运行时状态锁已损坏。";

// The ComfyUI server this program started and has not yet seen end.
struct ManagedComfyUiProcess {
    platform::TrackedProcess process;
    std::filesystem::path comfyui_root;  // the installation's `comfyuiRoot` it was started for
    std::uint16_t port = 0;
};


struct ComfyUiRuntime {
    std::optional<ManagedComfyUiProcess> managed_server;
    std::map<std::string, ComfyUiScanSession> scan_sessions;                  // by cursor
    std::map<std::string, std::shared_ptr<std::atomic<bool>>> download_runs;  // run id -> cancel flag
    bool online_batch_running = false;
};

// Whether a process has ended, without waiting: its exit status once it has (it is then
// reaped), none while it runs, or the system's text when the question fails.
using ExitQuery = std::function<std::expected<std::optional<int>, std::string>(const platform::TrackedProcess&)>;

// How ending a server's whole process tree went: every process was sent its kill, or only part
// of the tree could be reached (the caller then ends the server itself directly).
enum class TreeKillOutcome { Killed, Partial };

// Ends a process with everything it started; the system's text when it could not be tried at all.
using TreeKill = std::function<std::expected<TreeKillOutcome, std::string>(const platform::TrackedProcess&)>;

class ComfyUiRuntimeState {
public:
    Guarded<ComfyUiRuntime>& runtime() { return runtime_; }

    // Asks whether the process has ended (platform::try_wait_for_exit unless a test replaced it).
    std::expected<std::optional<int>, std::string> query_exit(const platform::TrackedProcess& process) const;

    // Test hook: replaces the question above. Set it before the state is shared between threads.
    void query_exit_for_test(ExitQuery query) { exit_query_ = std::move(query); }

    // Ends the process tree (platform::kill_process_tree unless a test replaced it).
    std::expected<TreeKillOutcome, std::string> kill_tree(const platform::TrackedProcess& process) const;

    // Test hook: replaces the tree kill. Set it before the state is shared between threads.
    void kill_tree_for_test(TreeKill kill) { tree_kill_ = std::move(kill); }

    // Called at the start of the commands' blocking work; throws what a test asked for, so that a
    // task that fails can be shown.
    void enter_blocking_work() const;

    // Test hook: every later blocking work of the commands throws a runtime_error with `cause`.
    void fail_blocking_work_for_test(std::string cause) { blocking_failure_ = std::move(cause); }

    // The monotonic clock of the scan sessions (the steady clock unless a test replaced it).
    std::chrono::steady_clock::time_point now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }
    // Test hook: replaces the clock. Set it before the state is shared between threads.
    void clock_for_test(std::function<std::chrono::steady_clock::time_point()> clock) { clock_ = std::move(clock); }

    // Called while a scan page is produced, with the session out of the map (none unless a test
    // set one).
    void while_scanning() const {
        if (while_scanning_) while_scanning_();
    }
    // Test hook: runs during every later page. Set it before the state is shared between threads.
    void while_scanning_for_test(std::function<void()> hook) { while_scanning_ = std::move(hook); }

private:
    Guarded<ComfyUiRuntime> runtime_;
    ExitQuery exit_query_;
    TreeKill tree_kill_;
    std::optional<std::string> blocking_failure_;
    std::function<std::chrono::steady_clock::time_point()> clock_;
    std::function<void()> while_scanning_;
};

// What is known of a live managed server.
struct ManagedComfyUiServer {
    std::uint32_t pid = 0;
    std::filesystem::path comfyui_root;
    std::uint16_t port = 0;
};

// With the state's lock held (`runtime` is its value): asks the managed server, without
// waiting, whether it has ended. An ended one is removed (its handle closed) and none answered;
// a live one is described. A failing question answers "无法查询 ComfyUI 进程：<cause>" and
// keeps the record.
std::expected<std::optional<ManagedComfyUiServer>, std::string> check_managed_server(const ComfyUiRuntimeState& state,
                                                                                     ComfyUiRuntime& runtime);

// Locks the state, checks the managed server as above and releases the lock before answering.
// A poisoned lock answers "ComfyUI 运行时状态锁已损坏。".
std::expected<std::optional<ManagedComfyUiServer>, std::string> lock_comfyui_runtime_state(ComfyUiRuntimeState& state);

}  // namespace vantorel::comfyui
