// ComfyUI download runs: the registry of their cancellation flags in the runtime state, the
// command that cancels one, and the reporter a run carries through its worker thread (progress
// events of `comfyui-download-progress`, throttled, and the cancellation poll).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/blocking.hpp"
#include "comfyui/runtime_state.hpp"
#include "platform/shell.hpp"
#include "records/json_codec.hpp"

namespace vantorel::comfyui {

inline constexpr std::string_view comfyui_download_progress_event = "comfyui-download-progress";
inline constexpr std::string_view comfyui_download_cancelled_message = "ComfyUI 下载已取消。";
inline constexpr std::chrono::milliseconds comfyui_progress_interval{150};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Stores `flag` under `run_id`, replacing a flag stored under the same id.
std::expected<void, std::string> register_comfyui_download_run(ComfyUiRuntimeState& state, const std::string& run_id,
                                                               CancelFlag flag);
// Removes the entry of `run_id` when it still holds this run's own `flag`; an entry that a later
// run with the same id put there stays, so that run can still be cancelled. A missing entry is
// fine.
std::expected<void, std::string> unregister_comfyui_download_run(ComfyUiRuntimeState& state, const std::string& run_id,
                                                                 const CancelFlag& flag);
// The command's body: sets the flag stored under `run_id`; whether there was one.
std::expected<bool, std::string> cancel_comfyui_download(ComfyUiRuntimeState& state, const std::string& run_id);

// The payload of `comfyui-download-progress`.
struct ComfyUiDownloadProgress {
    std::string run_id;
    std::optional<std::string> item_id;  // omitted when none
    std::string file_name;
    std::uint64_t file_index = 0;
    std::uint64_t file_count = 0;
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;  // omitted when unknown
    std::uint8_t percent = 0;
    std::uint8_t batch_percent = 0;
    bool operator==(const ComfyUiDownloadProgress&) const = default;
};
VANTOREL_RECORD(ComfyUiDownloadProgress);

// Where a reporter's events go: an event name and its compact JSON payload.
using DownloadEventSink = std::function<void(std::string_view event, std::string_view payload)>;
// The sink that emits to every window of the application.
DownloadEventSink app_event_sink(std::shared_ptr<platform::AppHandle> app);

using ProgressClock = std::function<std::chrono::steady_clock::time_point()>;

// The progress and cancellation context of one download run, used on its worker thread only.
struct ComfyUiDownloadReporter {
    // `sink` empty: nothing is emitted. `clock` empty: the steady clock.
    ComfyUiDownloadReporter(DownloadEventSink sink, std::string run_id, CancelFlag cancel_flag,
                            ProgressClock clock = {});

    std::chrono::steady_clock::time_point now() const;

    DownloadEventSink sink;
    std::string run_id;
    std::optional<std::string> item_id;
    ProgressClock clock;
    std::chrono::steady_clock::time_point last_emit;  // starts 150 ms before creation
    CancelFlag cancel_flag;
    std::uint64_t file_index = 0;
    std::uint64_t file_count = 0;
    std::uint8_t last_percent = 255;  // 255: no event yet
};

// Throttled: sends when 150 ms have passed since the last event and the percentage changed (or
// the total is unknown). Percent = downloaded * 100 / total, capped at 100; 0 without a total.
void report_comfyui_download_progress(ComfyUiDownloadReporter& reporter, std::string_view file_name,
                                      std::uint64_t downloaded, std::optional<std::uint64_t> total);

// Records the time and percentage and sends the event at once (unless there is no sink).
void emit_comfyui_download_progress(ComfyUiDownloadReporter& reporter, std::string_view file_name,
                                    std::optional<std::uint64_t> total, std::uint64_t downloaded,
                                    std::uint8_t percent);

// The run's share of whole files: 0 without files, else
// min(count * 100, (index - 1) * 100 + percent) / count with the index kept within 1..count.
std::uint8_t comfyui_batch_percent(std::uint64_t file_index, std::uint64_t file_count, std::uint8_t percent);

// "ComfyUI 下载已取消。" once the run's flag is set; always success without a reporter.
std::expected<void, std::string> check_comfyui_download_cancelled(const ComfyUiDownloadReporter* reporter);

// Runs a download command's worker: its answer, or the cause of the failure that escaped it (the
// command then answers its thread's failure message, not the worker's own).
template <class Worker>
std::expected<std::invoke_result_t<Worker&>, std::string> run_download_worker(const ComfyUiRuntimeState& state,
                                                                           Worker worker) {
    try {
        state.enter_blocking_work();
        return worker();
    } catch (...) {
        return std::unexpected(base::exception_cause(std::current_exception()));
    }
}

}  // namespace vantorel::comfyui
