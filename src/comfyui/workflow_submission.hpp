// Turning a workflow file into a prompt the local ComfyUI server accepts: the preparation both
// the run and the preflight share (read, convert, fill missing inputs, check, apply the form's
// overrides), the submission to POST /prompt, and the preflight report of what would keep the
// workflow from running. Nothing is written back to the workflow file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "comfyui/application_inputs.hpp"
#include "comfyui/missing_custom_nodes.hpp"
#include "records/comfyui_installation_records.hpp"
#include "records/comfyui_records.hpp"
#include "records/json_codec.hpp"

namespace vantorel::comfyui {

// One node of a submitted prompt.
struct WorkflowNodeSummary {
    std::string id;
    std::string label;
    bool operator==(const WorkflowNodeSummary&) const = default;
};
VANTOREL_RECORD(WorkflowNodeSummary);

// The answer of a queued run.
struct ComfyUiWorkflowRunResult {
    std::string prompt_id;
    std::uint64_t node_count = 0;
    std::vector<WorkflowNodeSummary> nodes;
    std::string client_id;
    bool queued = true;
    std::string url;
};
VANTOREL_RECORD(ComfyUiWorkflowRunResult);

// Override texts longer than this (in characters) are refused.
inline constexpr std::size_t max_override_text_chars = 8000;
// At most this many allowed values are reported per invalid input.
inline constexpr std::size_t max_reported_allowed_values = 12;
// Client ids longer than this (in bytes) are replaced.
inline constexpr std::size_t max_client_id_bytes = 160;
inline constexpr std::chrono::milliseconds prompt_submit_timeout{4000};
inline constexpr std::chrono::milliseconds api_probe_pause{600};
inline constexpr int api_probe_attempts = 3;

inline constexpr std::string_view comfyui_not_running_message = "ComfyUI 尚未运行，无法提交工作流。";
inline constexpr std::string_view missing_prompt_id_message = "ComfyUI 未返回 prompt_id，不能确认工作流已经进入队列。";

// True when both are the same JSON value with the number kind kept: 1 and 1.0 differ, while an
// integer compares by value whether stored signed or unsigned. Arrays and objects compare member
// by member.
bool same_json_value(const nlohmann::json& a, const nlohmann::json& b);

enum class InputSpecMatch { allowed, not_allowed, no_option_list };

// Whether an input definition's option list holds the value (see same_json_value).
InputSpecMatch value_allowed_by_input_spec(const nlohmann::json& spec, const nlohmann::json& value);

// The value given to a missing required input: the declared default, false for a BOOLEAN, else
// the first option. Never one for model choices and credentials.
std::optional<nlohmann::json> default_input_value(std::string_view input_name, const nlohmann::json& spec);

// Fills the missing required inputs of every node with their defaults, moves the KSampler
// scheduler "beta57" to "beta" where the server offers it, and mends the sub-inputs of dynamic
// combos; answers the changed inputs as "{nodeId}:{inputName}" in the order changed.
std::vector<std::string> fill_missing_workflow_inputs(nlohmann::json& workflow, const nlohmann::json& definitions);

// Applies the form's values in order; the first refused one answers its message (the workflow may
// then hold the overrides before it, so callers drop it).
std::expected<void, std::string> apply_workflow_input_overrides(
    nlohmann::json& workflow, const std::vector<ComfyUiWorkflowInputOverride>& overrides);

// The string inputs of the output-feeding nodes (all nodes when there is no output node) whose
// value is not among the options their definition offers.
std::vector<InvalidWorkflowInput> find_invalid_option_inputs(const nlohmann::json& workflow,
                                                             const nlohmann::json& definitions);

// A required input of a node that has no value even after filling.
struct MissingRequiredInput {
    std::string node_id;
    std::string class_type;
    std::string input_name;
    bool operator==(const MissingRequiredInput&) const = default;
};

// The required inputs (`input.required` of the node's definition) that the output-feeding nodes
// (all nodes when there is no output node) do not hold, in node id and input name order; nodes of
// classes the definitions lack are left to the missing-node check.
std::vector<MissingRequiredInput> list_missing_required_inputs(const nlohmann::json& workflow,
                                                               const nlohmann::json& definitions);

// The node types of an API workflow that the server does not define (those calling a cloud
// service left out) and the types that call a cloud service, both in type order.
struct WorkflowNodeAnalysis {
    std::vector<MissingCustomNode> missing_nodes;
    std::vector<CloudServiceNode> cloud_services;
};
WorkflowNodeAnalysis analyze_workflow_node_types(const nlohmann::json& workflow, const nlohmann::json& definitions);

// How the wait for the server probes and pauses (tests replace both).
struct ApiWait {
    std::function<bool(std::uint16_t port)> probe;                // probe_comfyui_api when empty
    std::function<void(std::chrono::milliseconds pause)> pause;  // sleeps when empty
};

// Probes up to `attempts` times, pausing 600 ms after every failed probe (the last included);
// true as soon as one answers.
bool wait_for_comfyui_api(std::uint16_t port, int attempts, const ApiWait& wait = {});

// The requested id trimmed when it is 1 to 160 bytes of ASCII letters, digits, "_" and "-",
// else "vantorel-{pid}-{ms}".
std::string choose_prompt_client_id(std::optional<std::string_view> requested, std::uint64_t process_id,
                                     std::uint64_t now_millis);

// The node list of a prompt, in ascending id order.
std::vector<WorkflowNodeSummary> summarize_prompt_nodes(const nlohmann::json& prompt);

// A workflow made ready for the server.
struct PreparedWorkflow {
    ComfyUiInstallation installation;
    nlohmann::json definitions;
    nlohmann::json prompt;
    std::size_t node_count = 0;
};

// Installation, workflow (path trimmed and unquoted), the server's definitions, conversion of a
// canvas workflow, filling, the prompt check and the overrides, in this order.
std::expected<PreparedWorkflow, std::string> prepare_comfyui_workflow(
    const std::filesystem::path& settings_path, std::string_view path,
    const std::optional<std::vector<ComfyUiWorkflowInputOverride>>& overrides);

// What the run takes from outside: the wait for the server and the clock (Unix milliseconds).
struct WorkflowSubmission {
    ApiWait wait;
    std::function<std::uint64_t()> now_millis;  // unix_time_millis when empty
};

// The commands' bodies.
std::expected<ComfyUiWorkflowRunResult, std::string> run_comfyui_workflow(
    const std::filesystem::path& settings_path, std::string_view path,
    const std::optional<std::vector<ComfyUiWorkflowInputOverride>>& overrides,
    const std::optional<std::string>& client_id, const WorkflowSubmission& submission = {});

std::expected<WorkflowPreflightReport, std::string> preflight_comfyui_workflow(
    const std::filesystem::path& settings_path, std::string_view path,
    const std::optional<std::vector<ComfyUiWorkflowInputOverride>>& overrides);

}  // namespace vantorel::comfyui
