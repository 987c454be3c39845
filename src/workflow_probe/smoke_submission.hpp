// Submitting one prepared workflow, stopping it at once and waiting until it has left ComfyUI's
// queue, so that a whole collection is probed without computing anything and never two of the
// probe's prompts are in the queue together.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "comfyui/workflow_submission.hpp"
#include "records/comfyui_installation_records.hpp"
#include "records/comfyui_records.hpp"
#include "workflow_probe/smoke_report.hpp"

namespace vantorel::workflow_probe {

// The total time-out of every read of the queue the probe makes itself.
inline constexpr std::chrono::milliseconds smoke_queue_timeout{3000};
inline constexpr std::chrono::milliseconds stop_confirm_pause{250};
inline constexpr std::chrono::seconds stop_confirm_deadline{180};

inline constexpr std::string_view stop_unconfirmed_message =
    "已发送停止请求，但 3 分钟内仍未确认任务离开 ComfyUI 队列；为避免并行执行，测试已停止。";

// What the submission takes from outside (tests replace each; empty members use the real ones).
struct SmokeClock {
    std::function<std::uint64_t()> unix_millis;                         // the client id's stamp
    std::function<std::chrono::steady_clock::time_point()> steady_now;  // the confirmation deadline
    std::function<void(std::chrono::milliseconds)> sleep;               // the pause between polls
    std::chrono::milliseconds deadline = stop_confirm_deadline;
    comfyui::ApiWait api_wait;  // the submission's wait for the server
};

// GET <base_url>/queue with a fresh local client (3 s) and the 1 MiB limit, parsed. Fails with the
// client's own message, `failure_prefix` + the cause (no answer) or + "HTTP <status>" (outside
// 200-299), the reader's message, or "ComfyUI 返回了无效队列记录：<cause>".
std::expected<nlohmann::json, std::string> read_smoke_queue(std::string_view base_url, std::string_view failure_prefix);

// The URL without its trailing "/" characters.
std::string without_trailing_slashes(std::string url);

// "vantorel-workflow-smoke-<ms>".
std::string smoke_client_id(std::uint64_t unix_millis);

// One workflow's result, and whether the run goes on with the next one.
struct SmokeCaseOutcome {
    SmokeResult result;
    bool run_continues = true;
};

// Submits the workflow at `workflow_path` with the overrides, stops it and classifies the
// outcome. A refused submission fails the workflow but not the run; a stop that fails or cannot be
// confirmed ends the run.
SmokeCaseOutcome submit_and_stop_workflow(const std::filesystem::path& settings_path,
                                          const ComfyUiInstallation& installation, const std::string& workflow_path,
                                          const std::vector<ComfyUiWorkflowInputOverride>& overrides,
                                          std::vector<std::string> filled_inputs, const SmokeClock& clock = {});

}  // namespace vantorel::workflow_probe
