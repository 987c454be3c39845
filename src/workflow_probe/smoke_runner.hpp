// The probe's runner: the collected workflows handled one at a time, strictly in order. Each one
// is submitted only while ComfyUI's queue is idle (so the probe never stops somebody else's task),
// after its load and prompt inputs were pointed at the staged samples and after the checks found
// nothing missing; the rest is recorded as blocked or failed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/comfyui_installation_records.hpp"
#include "records/comfyui_records.hpp"
#include "workflow_probe/smoke_report.hpp"
#include "workflow_probe/smoke_samples.hpp"
#include "workflow_probe/smoke_submission.hpp"

namespace vantorel::workflow_probe {

inline constexpr std::string_view queue_busy_message =
    "ComfyUI 队列已有任务，为避免终止用户任务，未提交本工作流。";

// The four staged samples and the stamp their names share.
struct SmokeSamples {
    StagedSample image;
    StagedSample audio;
    StagedSample video;
    StagedSample model3d;
    std::uint64_t stamp = 0;
};

// Whether the queue answer shows a task: a non-empty `queue_running` array, else a non-empty
// `queue_pending` array. Anything else (no such member, another type, not an object) is idle.
bool smoke_queue_busy(const nlohmann::json& queue);

// One workflow made ready: the inputs it fills, as overrides and as "<node id>:<input name>" in
// filling order, and the reasons it cannot be submitted (empty when it can).
struct SmokeCasePlan {
    std::vector<ComfyUiWorkflowInputOverride> overrides;
    std::vector<std::string> filled_inputs;
    std::vector<std::string> reasons;
};

// Checks one parsed API workflow against the node definitions and the installation: missing
// nodes and cloud services, the samples filled in (video and 3D loaders, then the application
// inputs), then the required parameters, input files and choices of the filled workflow. A
// refused filling answers its message.
std::expected<SmokeCasePlan, std::string> plan_smoke_case(nlohmann::json prompt, const nlohmann::json& definitions,
                                                          const ComfyUiInstallation& installation,
                                                          const SmokeSamples& samples);

// Runs the workflows and assembles the report, or answers the message of a run that could not
// start (the node definitions could not be fetched). `settings_path` is the settings file the
// submission reads the installation from again.
std::expected<SmokeReport, std::string> run_workflow_smoke_case(const std::vector<std::filesystem::path>& workflows,
                                                                 const std::filesystem::path& settings_path,
                                                                 const ComfyUiInstallation& installation,
                                                                 const SmokeSamples& samples,
                                                                 const SmokeClock& clock = {});

}  // namespace vantorel::workflow_probe
