/*
 * Puts one workflow into ComfyUI's queue, cancels it right after and polls the queue until its id
 * is gone. The submission yields the prompt id that the cancel call and the polling need, which
 * fixes the order of the steps. The flag in each outcome is false once a prompt was accepted but
 * its departure from the queue is not proven.
 */
#include "workflow_probe/smoke_submission.hpp"

#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file_utils.hpp"
#include "base/http_status_text.hpp"
#include "comfyui/local_client.hpp"
#include "comfyui/workflow_tasks.hpp"

namespace vantorel::workflow_probe {

namespace fs = std::filesystem;
using nlohmann::json;

std::expected<json, std::string> read_smoke_queue(std::string_view base_url, std::string_view failure_prefix) {
    auto client = comfyui::build_comfyui_local_client(smoke_queue_timeout);
    if (!client) return std::unexpected(std::move(client.error()));
    base::HttpRequest request;
    request.url = std::string(base_url) + "/queue";
    auto reply = comfyui::read_comfyui_response_limited(**client, std::move(request), comfyui::comfyui_response_limit);
    if (!reply) return std::unexpected(fmt::format("{}{}", failure_prefix, reply.error().message));
    // An answer can arrive while its body could not be read. This is tested before the status, so
    // such an answer reports the reader's message even when the status is an error too.
    if (!reply->body) return std::unexpected(std::move(reply->body.error()));
    if (reply->status < 200 || reply->status > 299) {
        return std::unexpected(fmt::format("{}HTTP {}", failure_prefix, base::http_status_text(reply->status)));
    }
    try {
        return json::parse(*reply->body);
    } catch (const json::exception& error) {
        return std::unexpected(fmt::format("ComfyUI 返回了无效队列记录：{}", error.what()));
    }
}

std::string without_trailing_slashes(std::string url) {
    while (url.ends_with('/')) url.pop_back();
    return url;
}

std::string smoke_client_id(std::uint64_t unix_millis) { return fmt::format("vantorel-workflow-smoke-{}", unix_millis); }

SmokeCaseOutcome submit_and_stop_workflow(const fs::path& settings_path, const ComfyUiInstallation& installation,
                                          const std::string& workflow_path,
                                          const std::vector<ComfyUiWorkflowInputOverride>& overrides,
                                          std::vector<std::string> filled_inputs, const SmokeClock& clock) {
    // Moves the filled inputs into the result, so it may run only once per call; every use is a
    // return.
    const auto outcome = [&](std::string_view status, std::string detail, std::optional<std::string> prompt_id,
                             bool run_continues) {
        SmokeResult result = new_smoke_result(workflow_path, status, std::move(detail));
        result.prompt_id = std::move(prompt_id);
        result.filled_inputs = std::move(filled_inputs);
        return SmokeCaseOutcome{std::move(result), run_continues};
    };

    const std::uint64_t millis = clock.unix_millis ? clock.unix_millis() : base::unix_time_millis();
    comfyui::WorkflowSubmission submission;
    submission.wait = clock.api_wait;
    auto submitted =
        comfyui::run_comfyui_workflow(settings_path, workflow_path, overrides, smoke_client_id(millis), submission);
    // There is no prompt id to cancel or wait for, so the next workflow may go ahead.
    if (!submitted) return outcome(SmokeStatus::failed, std::move(submitted.error()), std::nullopt, true);
    const std::string prompt_id = submitted->prompt_id;

    auto stopped = comfyui::cancel_comfyui_workflow_task(settings_path, prompt_id);
    if (!stopped) return outcome(SmokeStatus::failed, std::move(stopped.error()), prompt_id, false);

    const auto steady_now = [&clock] {
        return clock.steady_now ? clock.steady_now() : std::chrono::steady_clock::now();
    };
    const std::string base_url = without_trailing_slashes(installation.url);
    // Counted from the end of the cancel call. The default 180 s with pauses of 250 ms allow at
    // most about 720 polls.
    const auto deadline = steady_now() + clock.deadline;
    bool gone = false;
    while (steady_now() < deadline) {
        const auto queue = read_smoke_queue(base_url, "确认 ComfyUI 任务停止失败：");
        // One failed read ends the wait without another try, because the task's place in the queue
        // is then unknown.
        if (!queue) return outcome(SmokeStatus::failed, queue.error(), prompt_id, false);
        if (!comfyui::json_contains_string(*queue, prompt_id)) {
            gone = true;
            break;
        }
        if (clock.sleep) clock.sleep(stop_confirm_pause);
        else std::this_thread::sleep_for(stop_confirm_pause);
    }
    if (!gone) return outcome(SmokeStatus::failed, std::string(stop_unconfirmed_message), prompt_id, false);

    // The cancel call's message text decides the status: with neither phrase in it, the task
    // counts as finished before the stop. A change of that wording has to be matched here. The
    // search comes before the message is moved into the result.
    const bool stopped_by_probe = stopped->find("终止") != std::string::npos ||
                                  stopped->find("移出队列") != std::string::npos;
    return outcome(stopped_by_probe ? SmokeStatus::submitted_and_stopped : SmokeStatus::completed_before_stop,
                   std::move(*stopped), prompt_id, true);
}

}  // namespace vantorel::workflow_probe
