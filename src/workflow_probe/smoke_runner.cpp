/*
 * Takes workflow files through ComfyUI one after another and gathers a result for each handled
 * file into a report. The node definitions are fetched once; then, for each file, the queue must
 * prove idle before the document is read, brought to API form, completed with defaults and
 * validated. A planning step points its media and blank prompt inputs at the samples and collects
 * the reasons against submission; only a plan without reasons is submitted and stopped. A file's
 * own trouble moves on to the next file, while a busy or unreadable queue, or a stop that is not
 * confirmed, ends the loop.
 */
#include "workflow_probe/smoke_runner.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/file_utils.hpp"
#include "comfyui/application_input_files.hpp"
#include "comfyui/application_inputs.hpp"
#include "comfyui/canvas_conversion.hpp"
#include "comfyui/node_definitions.hpp"
#include "comfyui/workflow_documents.hpp"
#include "comfyui/workflow_submission.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::workflow_probe {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The text inputs that receive the sample text when blank (names trimmed and lower-cased).
constexpr std::array<std::string_view, 7> prompt_input_names{"text",     "prompt",      "query",          "positive",
                                                             "negative", "description", "negative_prompt"};

// The overrides collected so far: an input filled twice keeps one override (the later value)
// and its first place in the list, since the submission refuses an input overridden twice.
class Filling {
public:
    void fill(const std::string& node_id, const std::string& input_name, json value) {
        const auto same = [&](const ComfyUiWorkflowInputOverride& o) {
            return o.node_id == node_id && o.input_name == input_name;
        };
        // A repeated input changes the override in place and leaves filled_inputs alone, so the
        // two lists keep the same length and order. If node 5's "file" is filled first by the
        // loader pass and again by the application inputs, the second value wins and "5:file" is
        // listed once.
        if (auto found = std::ranges::find_if(plan.overrides, same); found != plan.overrides.end()) {
            found->value = std::move(value);
            return;
        }
        plan.overrides.push_back({node_id, input_name, std::move(value)});
        plan.filled_inputs.push_back(fmt::format("{}:{}", node_id, input_name));
    }
    SmokeCasePlan plan;
};

// True only for a string value that is blank after trimming and whose input name is in the list.
// The type test must come first, because get_ref throws on a value that is not a string. An input
// " Prompt " holding two spaces matches; "prompt_2" does not, since whole names are compared.
bool is_blank_prompt_input(const comfyui::ComfyUiApplicationInput& input) {
    if (!input.value.is_string() || !platform::trim_unicode(input.value.get_ref<const std::string&>()).empty()) {
        return false;
    }
    const std::string name = platform::ascii_lowercase(platform::trim_unicode(input.input_name));
    return std::ranges::find(prompt_input_names, name) != prompt_input_names.end();
}

// The video and 3D-model loaders' file inputs that hold text, in node order.
void fill_loaders(const json& prompt, const SmokeSamples& samples, Filling& filling) {
    // nlohmann::json keeps object members sorted by key text, so node "10" is visited before node
    // "2"; filled_inputs shows that order. Entries without the shape of a node are passed over,
    // not reported.
    for (const auto& [node_id, node] : prompt.items()) {
        if (!node.is_object()) continue;
        const auto class_type = node.find("class_type");
        const auto inputs = node.find("inputs");
        if (class_type == node.end() || !class_type->is_string() || inputs == node.end() || !inputs->is_object()) continue;
        const auto fill_text_input = [&](const char* name, const std::string& file_name) {
            // An input is replaced only when it is present and holds text. One linked to another
            // node's output holds an array in the API form, so the link survives, and no input is
            // added that the node did not have.
            if (const auto value = inputs->find(name); value != inputs->end() && value->is_string()) {
                filling.fill(node_id, name, file_name);
            }
        };
        if (*class_type == "LoadVideo") {
            // Both names are tried because a name the node lacks does nothing.
            fill_text_input("file", samples.video.file_name);
            fill_text_input("video", samples.video.file_name);
        } else if (*class_type == "Load3D") {
            fill_text_input("model_file", samples.model3d.file_name);
        }
    }
}

// The items of a non-empty list after its label, joined with "、".
void add_reason(std::vector<std::string>& reasons, std::string_view label, const std::vector<std::string>& items) {
    // An empty list must add nothing, not even its label: the runner takes a single entry in the
    // reasons as grounds to block the workflow.
    if (!items.empty()) reasons.push_back(fmt::format("{}{}", label, fmt::join(items, "、")));
}

}  // namespace

bool smoke_queue_busy(const json& queue) {
    if (!queue.is_object()) return false;
    for (const char* name : {"queue_running", "queue_pending"}) {
        const auto list = queue.find(name);
        // The array test matters because empty() is false for a number or a string, which would
        // otherwise count as a waiting task.
        if (list != queue.end() && list->is_array() && !list->empty()) return true;
    }
    return false;
}

// Works on its own copy of the prompt, which is changed by the filling and then dropped; the
// caller gets the overrides, not the edited workflow. Finding reasons is a success here. The error
// side is kept for a refused override or a failed check of the input files.
std::expected<SmokeCasePlan, std::string> plan_smoke_case(json prompt, const json& definitions,
                                                          const ComfyUiInstallation& installation,
                                                          const SmokeSamples& samples) {
    Filling filling;
    // Refers into the plan that is returned at the end, so nothing may be added through it after
    // that plan has been moved out.
    std::vector<std::string>& reasons = filling.plan.reasons;

    const auto nodes = comfyui::analyze_workflow_node_types(prompt, definitions);
    std::vector<std::string> missing_nodes;
    for (const auto& node : nodes.missing_nodes) missing_nodes.push_back(node.class_type);
    std::vector<std::string> services;
    for (const auto& node : nodes.cloud_services) {
        // Several nodes can need the same service; it is named once, at its first appearance.
        if (std::ranges::find(services, node.service) == services.end()) services.push_back(node.service);
    }
    add_reason(reasons, "缺少节点：", missing_nodes);
    add_reason(reasons, "需要云端服务：", services);

    // The loaders go first, so where both passes reach the same input the application input's
    // value replaces the loader's. The 3D sample is filled in by this pass alone, as the loop
    // below has no case for it.
    fill_loaders(prompt, samples, filling);
    for (const auto& input : comfyui::build_application_inputs(prompt, &definitions)) {
        if (input.kind == "image") filling.fill(input.node_id, input.input_name, samples.image.file_name);
        else if (input.kind == "video") filling.fill(input.node_id, input.input_name, samples.video.file_name);
        else if (input.kind == "audio") filling.fill(input.node_id, input.input_name, samples.audio.file_name);
        else if (input.kind == "text" && is_blank_prompt_input(input)) {
            filling.fill(input.node_id, input.input_name, std::string(smoke_sample_text));
        }
    }
    // From here on the prompt holds the sample names and text. The checks below depend on that:
    // run earlier, they would judge values that the overrides are about to replace.
    if (auto applied = comfyui::apply_workflow_input_overrides(prompt, filling.plan.overrides); !applied) {
        return std::unexpected(std::move(applied.error()));
    }

    std::vector<std::string> required;
    for (const auto& input : comfyui::list_missing_required_inputs(prompt, definitions)) {
        required.push_back(fmt::format("{}（节点 {}）的 {}", input.class_type, input.node_id, input.input_name));
    }
    auto missing_files = comfyui::list_missing_media_inputs(prompt, installation.comfyui_root);
    if (!missing_files) return std::unexpected(std::move(missing_files.error()));
    std::vector<std::string> files;
    for (const auto& input : *missing_files) {
        // An empty value has no file name to show, so the entry names the place instead, such as
        // "节点 7 的 image".
        files.push_back(input.current_value.empty() ? fmt::format("节点 {} 的 {}", input.node_id, input.input_name)
                                                    : input.current_value);
    }
    std::vector<std::string> choices;
    for (const auto& input : comfyui::find_invalid_option_inputs(prompt, definitions)) {
        choices.push_back(fmt::format("{}（节点 {} 的 {}）", input.value, input.node_id, input.input_name));
    }
    add_reason(reasons, "缺少必填参数：", required);
    add_reason(reasons, "缺少输入：", files);
    add_reason(reasons, "当前安装中不存在的模型或选项：", choices);
    // The plan is a member of a local object, so it would be copied without the explicit move.
    return std::move(filling.plan);
}

std::expected<SmokeReport, std::string> run_workflow_smoke_case(const std::vector<fs::path>& workflows,
                                                                 const fs::path& settings_path,
                                                                 const ComfyUiInstallation& installation,
                                                                 const SmokeSamples& samples, const SmokeClock& clock) {
    // One set of definitions serves the whole list. Without it no workflow can be converted or
    // checked, so this failure answers a message in place of a report.
    const auto definitions = comfyui::fetch_comfyui_node_definitions(installation);
    if (!definitions) return std::unexpected(definitions.error());
    const std::string base_url = without_trailing_slashes(installation.url);

    std::vector<SmokeResult> results;
    for (const fs::path& workflow : workflows) {
        const std::string path = base::lossy_utf8(workflow.native());
        const auto record = [&](std::string_view status, std::string detail) {
            results.push_back(new_smoke_result(path, status, std::move(detail)));
        };

        // Read again for every workflow, since somebody else may have queued a task since the last
        // one. Leaving the loop here still gives a report, in which this file is the last entry
        // and the later ones do not appear.
        const auto queue = read_smoke_queue(base_url, "读取 ComfyUI 队列失败：");
        if (!queue) {
            record(SmokeStatus::failed, queue.error());
            break;
        }
        if (smoke_queue_busy(*queue)) {
            record(SmokeStatus::blocked, std::string(queue_busy_message));
            break;
        }

        auto document = comfyui::read_workflow_document(path);
        if (!document) {
            record(SmokeStatus::failed, std::move(document.error()));
            continue;
        }
        json prompt = std::move(*document);
        // A canvas document is converted first, because the filling, the validation and the plan
        // all work on the API form.
        if (comfyui::is_canvas_workflow(prompt)) {
            auto converted = comfyui::convert_canvas_to_api(prompt, *definitions);
            if (!converted) {
                record(SmokeStatus::failed, std::move(converted.error()));
                continue;
            }
            prompt = std::move(*converted);
        }
        // The submission fills the same missing inputs with their defaults before it sends the
        // prompt; the checks below look at what it will send.
        (void)comfyui::fill_missing_workflow_inputs(prompt, *definitions);  // defaults are not samples: not listed
        if (auto valid = comfyui::validate_api_workflow(prompt); !valid) {
            record(SmokeStatus::failed, std::move(valid.error()));
            continue;
        }

        // The prompt is given away here. The submission is handed the file's path and the
        // overrides, not this prepared prompt.
        auto plan = plan_smoke_case(std::move(prompt), *definitions, installation, samples);
        if (!plan) {
            record(SmokeStatus::failed, std::move(plan.error()));
            continue;
        }
        // A blocked result still lists the inputs that were filled for the plan. Two reasons read
        // like "缺少节点：A、B；缺少输入：x.png": "、" parts the items and "；" the reasons.
        if (!plan->reasons.empty()) {
            SmokeResult result = new_smoke_result(path, SmokeStatus::blocked, fmt::format("{}", fmt::join(plan->reasons, "；")));
            result.filled_inputs = std::move(plan->filled_inputs);
            results.push_back(std::move(result));
            continue;
        }
        SmokeCaseOutcome outcome = submit_and_stop_workflow(settings_path, installation, path, plan->overrides,
                                                            std::move(plan->filled_inputs), clock);
        // Recorded before the flag is tested, so the workflow that ends the run is in the report
        // too.
        results.push_back(std::move(outcome.result));
        if (!outcome.run_continues) break;
    }

    // Taken after the loop, so the report's stamp marks the end of the run, not its start.
    const std::uint64_t now = clock.unix_millis ? clock.unix_millis() : base::unix_time_millis();
    return assemble_smoke_report(now, installation.url, std::move(results));
}

}  // namespace vantorel::workflow_probe
