// A workflow as an application: which inputs make up its form and how each is described (kind,
// label, group, help, bounds, choices), with the rules the submission, the preflight and the
// input-file checks share so that they all agree on which inputs exist and how they are named.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/json_codec.hpp"

namespace vantorel::comfyui {

enum class ComfyUiApplicationInputKind { text, number, boolean, image, video, audio };

// "text", "number", "boolean", "image", "video" or "audio".
std::string_view input_kind_text(ComfyUiApplicationInputKind kind);

// One input of an application's form.
struct ComfyUiApplicationInput {
    std::string id;  // "{nodeId}:{inputName}"
    std::string node_id;
    std::string input_name;
    std::string label;
    std::string kind;     // an input_kind_text
    nlohmann::json value;  // unchanged from the workflow
    std::string group;
    std::string help;
    std::string recommendation;
    std::optional<double> minimum;
    std::optional<double> maximum;
    std::optional<double> step;
    std::vector<std::string> options;
    bool advanced = false;
    bool operator==(const ComfyUiApplicationInput&) const = default;
};
VANTOREL_RECORD(ComfyUiApplicationInput);

// An input whose current value is not among the choices the node definitions allow (filled by
// the preflight).
struct InvalidWorkflowInput {
    std::string node_id;
    std::string class_type;
    std::string input_name;
    std::string label;
    std::string value;
    std::vector<std::string> allowed_values;
    bool operator==(const InvalidWorkflowInput&) const = default;
};
VANTOREL_RECORD(InvalidWorkflowInput);

// Group texts.
inline constexpr std::string_view media_input_group = "输入素材";
inline constexpr std::string_view advanced_input_group = "高级参数";

// Media strings longer than this (in characters) are not offered.
inline constexpr std::size_t max_media_input_chars = 2000;
// Text values longer than this (in characters) are not offered.
inline constexpr std::size_t max_text_input_chars = 8000;
// At most this many choices are answered per input.
inline constexpr std::size_t max_input_options = 10000;

// The ids of the nodes that feed an output node (output nodes included), walking links upstream;
// none when the workflow has no output node. Output nodes: a trimmed `class_type` starting with
// "Save" or "Preview" or equal to ShowText, PreviewText, DisplayText or VHS_VideoCombine; else a
// `_meta.title` whose ASCII-lower-cased (untrimmed) text contains "output". A link is an input
// value [string, number] whose string is an id the workflow holds.
std::optional<std::set<std::string>> collect_output_feeding_nodes(const nlohmann::json& workflow);

// The media kind of a recognised loader's media input (class trimmed, compared with its case;
// name trimmed and ASCII-lower-cased); none for any other pair.
std::optional<ComfyUiApplicationInputKind> application_media_kind(const nlohmann::json& node,
                                                                  std::string_view input_name);

// True for the names image, video and audio (trimmed, ASCII-lower-cased).
bool is_media_input_name(std::string_view input_name);

// Whether an input may appear in a form or be overridden: never a credential name; the node's
// `class_type` must be a string; a media name only on a recognised loader.
bool is_editable_workflow_input(const nlohmann::json& node, std::string_view input_name);

// The definition of an input in the `/object_info` answer: `required`, then `optional`, then
// `hidden` of the class's `input`; none when absent.
const nlohmann::json* find_node_input_spec(const nlohmann::json& definitions, std::string_view class_name,
                                           std::string_view input_name);

// The number of an option of an input definition ([type, {options}]); none when the definition
// has no options object or the option is not a number.
std::optional<double> input_option_number(const nlohmann::json& spec, std::string_view key);

// "{title} · 输入图片" or "输入图片 · 节点 {id}" (and the other media kinds).
std::string media_input_label(std::string_view node_id, std::string_view input_name, const nlohmann::json& node);

// The display label of any other input ("随机种子 · 节点 3", "Prompt · 提示词", "时长（秒）").
std::string parameter_input_label(std::string_view node_id, std::string_view input_name, const nlohmann::json& node);

// The form of a checked API workflow, sorted by id with repeated labels numbered. `definitions`
// is the `/object_info` answer, or null when there is none.
std::vector<ComfyUiApplicationInput> build_application_inputs(const nlohmann::json& workflow,
                                                              const nlohmann::json* definitions);

// The command's body: reads the workflow at `path` (trimmed and unquoted), fetches the node
// definitions when a valid installation is configured (failures there are passed over), converts
// a canvas workflow when definitions are at hand, checks the prompt and answers its form.
std::expected<std::vector<ComfyUiApplicationInput>, std::string> get_comfyui_application_inputs(
    const std::filesystem::path& settings_path, std::string_view path);

}  // namespace vantorel::comfyui
