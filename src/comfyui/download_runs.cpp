/*
 * Tracks running downloads by id so that they can be cancelled, and reports their progress. The
 * registry and the reporter share one atomic flag per run: cancelling sets it through the
 * registry, and the worker notices at its next check_comfyui_download_cancelled. Progress passes
 * through the throttle in report_comfyui_download_progress to emit_comfyui_download_progress,
 * which updates the throttle's state and calls the sink.
 */
#include "comfyui/download_runs.hpp"

#include <algorithm>
#include <utility>

namespace vantorel::comfyui {

VANTOREL_RECORD_TABLE(ComfyUiDownloadProgress,
    VANTOREL_FIELD(run_id, "runId", NotRead),
    VANTOREL_FIELD(item_id, "itemId", NotRead, OmitWhenNone),
    VANTOREL_FIELD(file_name, "fileName", NotRead),
    VANTOREL_FIELD(file_index, "fileIndex", NotRead),
    VANTOREL_FIELD(file_count, "fileCount", NotRead),
    VANTOREL_FIELD(downloaded, "downloaded", NotRead),
    VANTOREL_FIELD(total, "total", NotRead, OmitWhenNone),
    VANTOREL_FIELD(percent, "percent", NotRead),
    VANTOREL_FIELD(batch_percent, "batchPercent", NotRead))

std::expected<void, std::string> register_comfyui_download_run(ComfyUiRuntimeState& state, const std::string& run_id,
                                                               CancelFlag flag) {
    auto runtime = state.runtime().lock();
    if (!runtime) return std::unexpected(std::string(runtime_lock_poisoned));
    (*runtime)->download_runs[run_id] = std::move(flag);
    return {};
}

std::expected<void, std::string> unregister_comfyui_download_run(ComfyUiRuntimeState& state, const std::string& run_id,
                                                                 const CancelFlag& flag) {
    auto runtime = state.runtime().lock();
    if (!runtime) return std::unexpected(std::string(runtime_lock_poisoned));
    auto& runs = (*runtime)->download_runs;
    // Shared pointers are compared, not the flags' values. If run A stored f1 and run B then
    // stored f2 under the same id, A finds f2 here and leaves it alone.
    if (const auto found = runs.find(run_id); found != runs.end() && found->second == flag) runs.erase(found);
    return {};
}

std::expected<bool, std::string> cancel_comfyui_download(ComfyUiRuntimeState& state, const std::string& run_id) {
    auto runtime = state.runtime().lock();
    if (!runtime) return std::unexpected(std::string(runtime_lock_poisoned));
    auto& runs = (*runtime)->download_runs;
    const auto found = runs.find(run_id);
    if (found == runs.end()) return false;
    // The entry stays until the run unregisters itself, so a second cancel before that also
    // answers true. The stored pointer is dereferenced, so a registered flag must not be null.
    found->second->store(true);
    return true;
}

DownloadEventSink app_event_sink(std::shared_ptr<platform::AppHandle> app) {
    // An empty function is the "no sink" state that the emitter tests before calling.
    if (!app) return {};
    return [app = std::move(app)](std::string_view event, std::string_view payload) { app->emit(event, payload); };
}

ComfyUiDownloadReporter::ComfyUiDownloadReporter(DownloadEventSink sink_, std::string run_id_, CancelFlag cancel_flag_,
                                                 ProgressClock clock_)
    : sink(std::move(sink_)), run_id(std::move(run_id_)), clock(std::move(clock_)), cancel_flag(std::move(cancel_flag_)) {
    // Dating the last event back by one interval lets the first report through the throttle at
    // once. now() uses `clock`, which the initialiser list has already set.
    last_emit = now() - comfyui_progress_interval;
}

std::chrono::steady_clock::time_point ComfyUiDownloadReporter::now() const {
    return clock ? clock() : std::chrono::steady_clock::now();
}

void report_comfyui_download_progress(ComfyUiDownloadReporter& reporter, std::string_view file_name,
                                      std::uint64_t downloaded, std::optional<std::uint64_t> total) {
    std::uint8_t percent = 0;
    if (total && *total != 0) {
        // downloaded * 100 / total without overflow for any 64-bit count.
        const auto scaled = static_cast<unsigned __int128>(downloaded) * 100 / *total;
        // Capped before narrowing: 300 bytes of an announced 100 give 300 percent, which a bare
        // cast to 8 bits would turn into 44.
        percent = static_cast<std::uint8_t>(std::min<unsigned __int128>(scaled, 100));
    }
    // A held-back report changes no state, so the interval keeps counting from the last event.
    // This also holds back a 100 percent that comes too early; the emitter called directly has no
    // such limit.
    if (reporter.now() - reporter.last_emit < comfyui_progress_interval) return;
    // Without a total the percentage stays 0, so comparing it would silence everything after the
    // first event.
    if (total && percent == reporter.last_percent) return;
    emit_comfyui_download_progress(reporter, file_name, total, downloaded, percent);
}

std::uint8_t comfyui_batch_percent(std::uint64_t file_index, std::uint64_t file_count, std::uint8_t percent) {
    if (file_count == 0) return 0;
    // The clamp needs a count of at least 1, hence the return above, and it raises index 0 to 1 so
    // that `index - 1` cannot wrap.
    const auto index = static_cast<unsigned __int128>(std::clamp<std::uint64_t>(file_index, 1, file_count));
    const auto count = static_cast<unsigned __int128>(file_count);
    // File 2 of 4 at 50 percent gives (100 + 50) / 4 = 37.
    const auto share = std::min(count * 100, (index - 1) * 100 + percent) / count;
    return static_cast<std::uint8_t>(std::min<unsigned __int128>(share, 100));
}

void emit_comfyui_download_progress(ComfyUiDownloadReporter& reporter, std::string_view file_name,
                                    std::optional<std::uint64_t> total, std::uint64_t downloaded,
                                    std::uint8_t percent) {
    // Recorded before the sink is tested, so the throttle behaves the same without one.
    reporter.last_emit = reporter.now();
    reporter.last_percent = percent;
    const std::uint8_t batch = comfyui_batch_percent(reporter.file_index, reporter.file_count, percent);
    if (!reporter.sink) return;
    // Values follow the struct's member order, where `downloaded` precedes `total`; this
    // function's parameters have them the other way round.
    const ComfyUiDownloadProgress payload{reporter.run_id, reporter.item_id,   std::string(file_name),
                                          reporter.file_index, reporter.file_count, downloaded,
                                          total,               percent,             batch};
    reporter.sink(comfyui_download_progress_event, json::to_compact(payload));
}

std::expected<void, std::string> check_comfyui_download_cancelled(const ComfyUiDownloadReporter* reporter) {
    // A reporter without a flag counts as a run that cannot be cancelled.
    if (reporter && reporter->cancel_flag && reporter->cancel_flag->load())
        return std::unexpected(std::string(comfyui_download_cancelled_message));
    return {};
}

}  // namespace vantorel::comfyui
