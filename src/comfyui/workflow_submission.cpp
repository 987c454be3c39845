/*
 * Turns a workflow file into an API prompt for the local ComfyUI server, then either queues it or
 * reports what stands in its way. Both ways start with the same preparation: read the file, fetch
 * the node definitions, convert a canvas workflow, fill missing inputs, validate, and apply the
 * user's overrides last. Running then waits for the server, posts the prompt and takes the prompt
 * id from the answer; the preflight instead examines the prepared prompt and posts nothing. The
 * JSON prompt is passed from step to step and changed in place, with the definitions deciding
 * which values may be filled in or reported.
 */
#include "comfyui/workflow_submission.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "comfyui/application_input_files.hpp"
#include "comfyui/canvas_conversion.hpp"
#include "comfyui/installation.hpp"
#include "comfyui/local_client.hpp"
#include "comfyui/node_definitions.hpp"
#include "comfyui/prompt_errors.hpp"
#include "comfyui/server_probe.hpp"
#include "comfyui/workflow_checks.hpp"
#include "comfyui/workflow_documents.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::comfyui {

VANTOREL_RECORD_TABLE(WorkflowNodeSummary,
    VANTOREL_FIELD(id, "id", Required),
    VANTOREL_FIELD(label, "label", Required))

VANTOREL_RECORD_TABLE(ComfyUiWorkflowRunResult,
    VANTOREL_FIELD(prompt_id, "promptId", Required),
    VANTOREL_FIELD(node_count, "nodeCount", Required),
    VANTOREL_FIELD(nodes, "nodes", Required),
    VANTOREL_FIELD(client_id, "clientId", Required),
    VANTOREL_FIELD(queued, "queued", Required),
    VANTOREL_FIELD(url, "url", Required))

namespace {

using nlohmann::json;

// Shared by three refusals: an empty node id, an input that is neither editable nor a media name,
// and a media name on a node that has no media kind for it.
constexpr std::string_view outside_form_message = "应用参数不在允许的控件范围内。";

// Null stands for both an absent key and a value that is no object, so lookups can be chained
// through JSON of unknown shape. The pointer refers into `object` and must not outlive it.
const json* member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// The option list of an input definition: the second element's `options` array, else the first
// element when it is an array.
const json* option_list(const json& spec) {
    if (!spec.is_array() || spec.empty()) return nullptr;
    // For ["COMBO", {"options": ["a", "b"]}] this yields ["a", "b"]; for [["a", "b"], {}] there
    // are no options and the first element is taken below.
    if (spec.size() > 1) {
        if (const json* options = member(spec[1], "options"); options && options->is_array()) return options;
    }
    if (spec[0].is_array()) return &spec[0];
    return nullptr;
}

// The option list as the preflight reads it: the first element when it is an array, else the
// `options` of a "COMBO" definition.
const json* combo_option_list(const json& spec) {
    // The order is the reverse of option_list: for [["a"], {"options": ["b"]}] this gives ["a"]
    // and option_list gives ["b"]. Options under a type name other than "COMBO" are ignored here
    // but used there.
    if (!spec.is_array() || spec.empty()) return nullptr;
    if (spec[0].is_array()) return &spec[0];
    if (spec[0] == "COMBO" && spec.size() > 1) {
        if (const json* options = member(spec[1], "options"); options && options->is_array()) return options;
    }
    return nullptr;
}

// Uses same_json_value instead of the library's ==, which would find the integer 1 in a list
// holding 1.0.
bool list_holds(const json& list, const json& value) {
    return std::ranges::any_of(list, [&](const json& entry) { return same_json_value(entry, value); });
}

// Arrays are left out on purpose of the rule: in an API prompt an array such as ["4", 0] is a link
// to another node, and an override must not cut it.
bool is_plain_value(const json& value) { return value.is_boolean() || value.is_number() || value.is_string(); }

// Numbers form one kind, so 7 may replace 7.5, but a boolean never stands in for a number or the
// reverse.
bool same_override_type(const json& current, const json& value) {
    if (current.is_boolean()) return value.is_boolean();
    if (current.is_number()) return value.is_number();
    return current.is_string() && value.is_string();
}

std::string trimmed(std::string_view text) { return std::string(platform::trim_unicode(text)); }

// Writes to the workflow only in its last step, once the checks have passed. `seen` carries the
// node and input pairs of the earlier overrides in the same batch.
std::expected<void, std::string> apply_override(json& workflow, const ComfyUiWorkflowInputOverride& override_,
                                                std::set<std::string>& seen) {
    const std::string node_id = trimmed(override_.node_id);
    const std::string input_name = trimmed(override_.input_name);
    if (node_id.empty()) return std::unexpected(std::string(outside_form_message));
    const auto node = workflow.find(node_id);
    if (node == workflow.end() || !node->is_object()) {
        return std::unexpected(fmt::format("工作流不存在节点 {}。", node_id));
    }
    const bool media = is_media_input_name(input_name);
    // A media input may pass without being editable in the general sense; the media kind test
    // further down then decides whether this node really takes one.
    if (!is_editable_workflow_input(*node, input_name) && !media) {
        return std::unexpected(std::string(outside_form_message));
    }
    // The key is built from the trimmed texts, so node " 3 " and node "3" with input "seed" both
    // give "3:seed" and the second is refused.
    if (!seen.insert(fmt::format("{}:{}", node_id, input_name)).second) {
        return std::unexpected(std::string("应用参数存在重复项。"));
    }
    if (media && !application_media_kind(*node, input_name)) return std::unexpected(std::string(outside_form_message));
    const auto inputs = node->find("inputs");
    if (inputs == node->end() || !inputs->is_object()) {
        return std::unexpected(fmt::format("节点 {} 没有可编辑输入。", node_id));
    }
    const auto current = inputs->find(input_name);
    if (current == inputs->end()) return std::unexpected(fmt::format("节点 {} 不包含输入 {}。", node_id, input_name));
    if (!is_plain_value(*current)) {
        return std::unexpected(fmt::format("节点 {} 的输入 {} 不能作为应用控件编辑。", node_id, input_name));
    }
    if (!same_override_type(*current, override_.value)) {
        return std::unexpected(fmt::format("节点 {} 的输入 {} 参数类型不正确。", node_id, input_name));
    }
    if (override_.value.is_string()) {
        const auto& text = override_.value.get_ref<const std::string&>();
        // The limit counts characters, not bytes. The cut prefix is shorter than the text just
        // when something was cut off: with a limit of 3, "abcd" leaves 3 of 4 bytes and is
        // refused, while "abc" comes back whole.
        if (platform::first_unicode_chars(text, max_override_text_chars).size() < text.size()) {
            return std::unexpected(fmt::format("节点 {} 的文本参数过长。", node_id));
        }
    }
    *current = override_.value;
    return {};
}

// Calls `visit(node id, node, class type)` for each node whose class type is text among the nodes
// that feed an output node (all nodes when the workflow has no output node), in id order.
template <typename Visit>
void for_each_feeding_node(const json& workflow, Visit visit) {
    if (!workflow.is_object()) return;
    const auto feeding = collect_output_feeding_nodes(workflow);
    for (const auto& [node_id, node] : workflow.items()) {
        if (feeding && !feeding->contains(node_id)) continue;
        const json* class_type = member(node, "class_type");
        if (!class_type || !class_type->is_string()) continue;
        visit(node_id, node, class_type->get_ref<const std::string&>());
    }
}

// Mends the sub-inputs "{name}.{sub}" of the option a dynamic combo has chosen.
void fill_dynamic_combo(json& inputs, const std::string& node_id, const std::string& name, const json& spec,
                        std::vector<std::string>& changed) {
    if (!spec.is_array() || spec.empty() || spec[0] != "COMFY_DYNAMICCOMBO_V3" || spec.size() < 2) return;
    const auto current = inputs.find(name);
    if (current == inputs.end() || !current->is_string()) return;
    // Trimmed for the comparison only; the stored choice keeps its spaces. The option keys are
    // compared as they stand.
    const std::string_view chosen = platform::trim_unicode(current->get_ref<const std::string&>());
    if (chosen.empty()) return;
    const json* options = member(spec[1], "options");
    if (!options || !options->is_array()) return;
    const auto option = std::ranges::find_if(*options, [&](const json& entry) {
        const json* key = member(entry, "key");
        return key && key->is_string() && key->get_ref<const std::string&>() == chosen;
    });
    if (option == options->end()) return;
    const json* option_inputs = member(*option, "inputs");
    const json* required = option_inputs ? member(*option_inputs, "required") : nullptr;
    if (!required || !required->is_object()) return;
    for (const auto& [sub_name, sub_spec] : required->items()) {
        // With a combo "mode" whose chosen option requires "steps", the input is named
        // "mode.steps".
        const std::string input_name = fmt::format("{}.{}", name, sub_name);
        // A value already present is kept unless its definition has an option list that lacks it.
        // Inputs without such a list count as fine, so typed numbers and texts are not
        // overwritten.
        if (const auto present = inputs.find(input_name);
            present != inputs.end() && value_allowed_by_input_spec(sub_spec, *present) != InputSpecMatch::not_allowed) {
            continue;
        }
        // Without a usable default the input stays as it was, absent or not allowed, and no change
        // is recorded.
        if (auto value = default_input_value(sub_name, sub_spec)) {
            inputs[input_name] = std::move(*value);
            changed.push_back(fmt::format("{}:{}", node_id, input_name));
        }
    }
}

}  // namespace

// Equality that keeps integers and floats apart at every depth, since arrays and objects call back
// into it for their elements.
bool same_json_value(const json& a, const json& b) {
    using value_t = json::value_t;
    if (a.is_number() && b.is_number()) {
        // A float matches only another float: 1.0 and 1 differ here although the library's ==
        // calls them equal.
        if (a.is_number_float() || b.is_number_float()) {
            return a.is_number_float() && b.is_number_float() && a.get<double>() == b.get<double>();
        }
        // The library stores a parsed non-negative integer as unsigned, while one set from a
        // signed C++ value is stored as signed, so equal integers can have different types.
        const bool a_unsigned = a.type() == value_t::number_unsigned;
        const bool b_unsigned = b.type() == value_t::number_unsigned;
        if (a_unsigned == b_unsigned) return a == b;
        const json& u = a_unsigned ? a : b;
        const json& s = a_unsigned ? b : a;
        const auto signed_value = s.get<std::int64_t>();
        // The sign test must come before the cast. Without it, -1 would turn into
        // 18446744073709551615 and equal that unsigned number.
        return signed_value >= 0 && static_cast<std::uint64_t>(signed_value) == u.get<std::uint64_t>();
    }
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        return a.size() == b.size() && std::ranges::equal(a, b, [](const json& x, const json& y) {
                   return same_json_value(x, y);
               });
    }
    if (a.is_object()) {
        // Keys are unique within an object, so equal sizes plus finding each key of `a` in `b`
        // prove the key sets the same, with no second pass from `b`.
        if (a.size() != b.size()) return false;
        return std::ranges::all_of(a.items(), [&](const auto& item) {
            const auto other = b.find(item.key());
            return other != b.end() && same_json_value(item.value(), *other);
        });
    }
    return a == b;
}

// Three answers are needed because "no list to judge by" is not a refusal. An empty list counts as
// no list; otherwise no value could ever be allowed.
InputSpecMatch value_allowed_by_input_spec(const json& spec, const json& value) {
    const json* list = option_list(spec);
    if (!list || list->empty()) return InputSpecMatch::no_option_list;
    return list_holds(*list, value) ? InputSpecMatch::allowed : InputSpecMatch::not_allowed;
}

// Gives a value only where one can be chosen without asking the user. Plain types without a
// declared default, such as ["INT", {}], give none.
std::optional<json> default_input_value(std::string_view input_name, const json& spec) {
    static constexpr std::array<std::string_view, 11> never_guessed{
        "model_name", "checkpoint", "ckpt", "unet", "clip", "vae", "lora", "token", "api_key", "apikey", "secret"};
    const std::string key = platform::ascii_lowercase(platform::trim_unicode(input_name));
    // Only the whole name "model" is barred here, so "model_type" goes on, whereas the words above
    // bar a name wherever they occur in it: "clip_skip" is refused because it contains "clip",
    // even if its definition declares a default.
    if (key == "model") return std::nullopt;
    if (std::ranges::any_of(never_guessed, [&](std::string_view word) { return key.find(word) != std::string::npos; })) {
        return std::nullopt;
    }
    if (!spec.is_array() || spec.empty()) return std::nullopt;
    if (spec.size() > 1) {
        // The declared default is returned as it stands, even null, and is not compared with the
        // option list.
        if (const json* declared = member(spec[1], "default")) return *declared;
    }
    if (spec[0] == "BOOLEAN") return json(false);
    const json* list = option_list(spec);
    if (!list || list->empty()) return std::nullopt;
    // Takes the first option: [["euler", "ddim"]] gives "euler".
    return list->front();
}

// Edits the workflow in place and returns the changes as "node id:input name". Nodes it cannot
// judge, such as those with an unknown class type, are passed over without an error.
std::vector<std::string> fill_missing_workflow_inputs(json& workflow, const json& definitions) {
    std::vector<std::string> changed;
    if (!workflow.is_object() || !definitions.is_object()) return changed;
    for (auto& [node_id, node] : workflow.items()) {
        const json* class_type = member(node, "class_type");
        if (!class_type || !class_type->is_string()) continue;
        const std::string& type = class_type->get_ref<const std::string&>();
        const json* definition = member(definitions, type);
        if (!definition || !definition->is_object()) continue;
        const json* input = member(*definition, "input");
        const json* required = input ? member(*input, "required") : nullptr;
        if (!required || !required->is_object()) continue;
        const auto inputs = node.find("inputs");
        // A node without an `inputs` object is skipped, not given one.
        if (inputs == node.end() || !inputs->is_object()) continue;

        // The sampler's scheduler "beta57" is replaced by "beta" only when the definition's own
        // list offers "beta"; otherwise the value stays.
        if (type == "KSampler" || type == "KSamplerAdvanced") {
            const auto scheduler = inputs->find("scheduler");
            const json* scheduler_spec = member(*required, "scheduler");
            if (scheduler != inputs->end() && *scheduler == "beta57" && scheduler_spec &&
                value_allowed_by_input_spec(*scheduler_spec, json("beta")) == InputSpecMatch::allowed) {
                *scheduler = "beta";
                changed.push_back(fmt::format("{}:scheduler", node_id));
            }
        }
        for (const auto& [name, spec] : required->items()) {
            // Only absent inputs are filled; a present value that the definition does not list is
            // left for find_invalid_option_inputs to report.
            if (!inputs->contains(name)) {
                if (auto value = default_input_value(name, spec)) {
                    (*inputs)[name] = std::move(*value);
                    changed.push_back(fmt::format("{}:{}", node_id, name));
                }
            }
            // Has to follow the fill above: when the combo itself has just received its default,
            // the sub-inputs of that choice are completed in the same pass.
            fill_dynamic_combo(*inputs, node_id, name, spec, changed);
        }
    }
    return changed;
}

// Stops at the first refusal, with the earlier overrides already written. A caller that gets an
// error must therefore drop the workflow, as prepare_comfyui_workflow does.
std::expected<void, std::string> apply_workflow_input_overrides(
    json& workflow, const std::vector<ComfyUiWorkflowInputOverride>& overrides) {
    if (!workflow.is_object()) return std::unexpected(std::string("工作流不是 ComfyUI API 对象格式。"));
    std::set<std::string> seen;
    for (const auto& override_ : overrides) {
        if (auto applied = apply_override(workflow, override_, seen); !applied) return applied;
    }
    return {};
}

// Looks only at nodes that feed an output, so a wrong choice in an unused branch is not reported.
std::vector<InvalidWorkflowInput> find_invalid_option_inputs(const json& workflow, const json& definitions) {
    std::vector<InvalidWorkflowInput> invalid;
    if (!definitions.is_object()) return invalid;
    for_each_feeding_node(workflow, [&](const std::string& node_id, const json& node, const std::string& type) {
        if (!definitions.contains(type)) return;
        const json* inputs = member(node, "inputs");
        if (!inputs || !inputs->is_object()) return;
        for (const auto& [name, value] : inputs->items()) {
            // Media inputs name files, and the preflight gets those from list_missing_media_inputs
            // instead, so judging them here could report the same input twice.
            if (application_media_kind(node, name)) continue;
            const json* spec = find_node_input_spec(definitions, type, name);
            if (!spec) continue;
            const json* list = combo_option_list(*spec);
            // Only text is reported. A link, which is an array, or a number outside the list
            // passes.
            if (!list || list_holds(*list, value) || !value.is_string()) continue;
            InvalidWorkflowInput record{node_id, type, name, parameter_input_label(node_id, name, node),
                                        value.get<std::string>(), {}};
            for (const json& entry : *list) {
                // The cap counts the texts collected, so options that are not text neither appear
                // nor use up room.
                if (record.allowed_values.size() == max_reported_allowed_values) break;
                if (entry.is_string()) record.allowed_values.push_back(entry.get<std::string>());
            }
            invalid.push_back(std::move(record));
        }
    });
    return invalid;
}

std::vector<MissingRequiredInput> list_missing_required_inputs(const json& workflow, const json& definitions) {
    std::vector<MissingRequiredInput> missing;
    for_each_feeding_node(workflow, [&](const std::string& node_id, const json& node, const std::string& type) {
        const json* definition = member(definitions, type);
        const json* input = definition ? member(*definition, "input") : nullptr;
        const json* required = input ? member(*input, "required") : nullptr;
        if (!required || !required->is_object()) return;
        const json* inputs = member(node, "inputs");
        for (const auto& [name, spec] : required->items()) {
            // A node without an `inputs` object has all its required inputs reported. Presence
            // alone counts: a link or a null value is enough.
            if (!inputs || !inputs->is_object() || !inputs->contains(name)) missing.push_back({node_id, type, name});
        }
    });
    return missing;
}

WorkflowNodeAnalysis analyze_workflow_node_types(const json& workflow, const json& definitions) {
    WorkflowNodeAnalysis analysis;
    const auto types = collect_api_node_types(workflow);
    for (auto& missing : list_missing_custom_nodes(types, node_definition_names(definitions))) {
        // Types of a cloud service are kept out of the missing nodes even if the definitions lack
        // them; the loop below lists them as services instead.
        if (!cloud_service_of_node_type(missing.class_type)) analysis.missing_nodes.push_back(std::move(missing));
    }
    for (const std::string& type : types) {
        if (auto service = cloud_service_of_node_type(type)) {
            analysis.cloud_services.push_back({type, std::move(*service)});
        }
    }
    return analysis;
}

// Probes before it pauses, so a server that is already up costs no delay. Three failing attempts
// mean three probes and three pauses; zero attempts answer false without a probe. The hooks in
// `wait` replace the real probe and sleep when set.
bool wait_for_comfyui_api(std::uint16_t port, int attempts, const ApiWait& wait) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (wait.probe ? wait.probe(port) : probe_comfyui_api(port)) return true;
        if (wait.pause) {
            wait.pause(api_probe_pause);
        } else {
            std::this_thread::sleep_for(api_probe_pause);
        }
    }
    return false;
}

std::string choose_prompt_client_id(std::optional<std::string_view> requested, std::uint64_t process_id,
                                     std::uint64_t now_millis) {
    const std::string_view id = platform::trim_unicode(requested.value_or(""));
    // Length is measured after trimming. A request such as "my client" fails on its inner space
    // and is replaced, not repaired: process 4321 at 1700000000000 gives an id ending in
    // "-4321-1700000000000".
    const bool usable = !id.empty() && id.size() <= max_client_id_bytes && std::ranges::all_of(id, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
    if (usable) return std::string(id);
    return fmt::format("vantorel-{}-{}", process_id, now_millis);
}

// Nodes for which prompt_node_label gives nothing are left out, so this list can be shorter than
// the node count in the run result.
std::vector<WorkflowNodeSummary> summarize_prompt_nodes(const json& prompt) {
    std::vector<WorkflowNodeSummary> nodes;
    if (!prompt.is_object()) return nodes;
    for (const auto& [id, node] : prompt.items()) {
        if (auto summary = prompt_node_label(id, node)) {
            nodes.push_back({std::move(summary->first), std::move(summary->second)});
        }
    }
    return nodes;
}

std::expected<PreparedWorkflow, std::string> prepare_comfyui_workflow(
    const std::filesystem::path& settings_path, std::string_view path,
    const std::optional<std::vector<ComfyUiWorkflowInputOverride>>& overrides) {
    auto installation = require_valid_comfyui_installation(settings_path);
    if (!installation) return std::unexpected(std::move(installation.error()));
    auto document = read_workflow_document(base::clean_root_text(path));
    if (!document) return std::unexpected(std::move(document.error()));
    // Fetched even for a file already in API form, because the filling step needs the definitions
    // as well as the canvas conversion.
    auto definitions = fetch_comfyui_node_definitions(*installation);
    if (!definitions) return std::unexpected(std::move(definitions.error()));

    json prompt = std::move(*document);
    if (is_canvas_workflow(prompt)) {
        auto converted = convert_canvas_to_api(prompt, *definitions);
        if (!converted) return std::unexpected(std::move(converted.error()));
        prompt = std::move(*converted);
    }
    (void)fill_missing_workflow_inputs(prompt, *definitions);  // the list of changes is only for the probe
    // Validated after conversion and filling, so both file formats meet the same check. The count
    // stays right afterwards because overrides only replace values of existing inputs and add no
    // nodes.
    const auto node_count = validate_api_workflow(prompt);
    if (!node_count) return std::unexpected(node_count.error());
    if (overrides) {
        if (auto applied = apply_workflow_input_overrides(prompt, *overrides); !applied) {
            return std::unexpected(std::move(applied.error()));
        }
    }
    return PreparedWorkflow{std::move(*installation), std::move(*definitions), std::move(prompt), *node_count};
}

std::expected<ComfyUiWorkflowRunResult, std::string> run_comfyui_workflow(
    const std::filesystem::path& settings_path, std::string_view path,
    const std::optional<std::vector<ComfyUiWorkflowInputOverride>>& overrides,
    const std::optional<std::string>& client_id, const WorkflowSubmission& submission) {
    auto prepared = prepare_comfyui_workflow(settings_path, path, overrides);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    // Comes after the preparation, so a workflow that cannot be prepared is refused without this
    // wait.
    if (!wait_for_comfyui_api(prepared->installation.port, api_probe_attempts, submission.wait)) {
        return std::unexpected(std::string(comfyui_not_running_message));
    }
    const auto client = build_comfyui_local_client(prompt_submit_timeout);
    if (!client) return std::unexpected(client.error());

    ComfyUiWorkflowRunResult result;
    // Must be taken before the prompt is moved into the request body below, which leaves nothing
    // to summarize.
    result.nodes = summarize_prompt_nodes(prepared->prompt);
    const std::uint64_t now = submission.now_millis ? submission.now_millis() : base::unix_time_millis();
    result.client_id = choose_prompt_client_id(client_id, static_cast<std::uint64_t>(::getpid()), now);

    json body = json::object();
    body["client_id"] = result.client_id;
    body["prompt"] = std::move(prepared->prompt);
    base::HttpRequest request;
    request.method = "POST";
    request.url = prepared->installation.url + "/prompt";
    request.headers.push_back({"Content-Type", "application/json"});
    // Written compactly. The replace handler puts U+FFFD in place of invalid UTF-8, where the
    // default handler would throw out of this function.
    request.body = body.dump(-1, ' ', false, json::error_handler_t::replace);

    auto reply = read_comfyui_response_limited(**client, std::move(request), comfyui_response_limit);
    // Two failures are told apart: no reply at all, and a reply whose body could not be had.
    if (!reply) return std::unexpected(fmt::format("提交 ComfyUI 工作流失败：{}", reply.error().message));
    if (!reply->body) return std::unexpected(std::move(reply->body.error()));
    json answer;
    try {
        // Parsed before the status is examined because the server's refusals are read from the
        // JSON too. A reply that is not JSON is therefore an invalid response whatever its status.
        answer = json::parse(*reply->body);
    } catch (const json::exception& error) {
        return std::unexpected(fmt::format("ComfyUI 返回了无效响应：{}", error.what()));
    }
    if (reply->status < 200 || reply->status > 299) return std::unexpected(comfyui_prompt_error_message(answer));
    const json* prompt_id = member(answer, "prompt_id");
    // A success status alone does not prove the prompt was queued. An id of nothing but white
    // space is refused, while an accepted one is kept untrimmed.
    if (!prompt_id || !prompt_id->is_string() || platform::trim_unicode(prompt_id->get_ref<const std::string&>()).empty()) {
        return std::unexpected(std::string(missing_prompt_id_message));
    }
    result.prompt_id = prompt_id->get<std::string>();
    result.node_count = prepared->node_count;
    result.queued = true;
    result.url = prepared->installation.url;
    return result;
}

// Problems found in the workflow are entries of a successful report; an error means that the
// report could not be made. Callers have to look at the lists to know whether the workflow is
// ready.
std::expected<WorkflowPreflightReport, std::string> preflight_comfyui_workflow(
    const std::filesystem::path& settings_path, std::string_view path,
    const std::optional<std::vector<ComfyUiWorkflowInputOverride>>& overrides) {
    auto prepared = prepare_comfyui_workflow(settings_path, path, overrides);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    WorkflowPreflightReport report;
    auto nodes = analyze_workflow_node_types(prepared->prompt, prepared->definitions);
    report.missing_nodes = std::move(nodes.missing_nodes);
    report.cloud_services = std::move(nodes.cloud_services);
    auto missing_inputs = list_missing_media_inputs(prepared->prompt, prepared->installation.comfyui_root);
    // A failed media check drops the whole report instead of returning one with an empty list,
    // which would read as nothing missing.
    if (!missing_inputs) return std::unexpected(std::move(missing_inputs.error()));
    report.missing_inputs = std::move(*missing_inputs);
    report.invalid_inputs = find_invalid_option_inputs(prepared->prompt, prepared->definitions);
    return report;
}

}  // namespace vantorel::comfyui
