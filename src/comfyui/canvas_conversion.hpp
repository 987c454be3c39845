// Canvas-to-API conversion: a canvas workflow becomes the prompt the ComfyUI server runs, with
// the positional widget values of each node matched to the input names the server's node
// definitions (the `/object_info` answer) declare.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vantorel::comfyui {

// The prompt of a canvas workflow, checked by `validate_api_workflow`, or the first failure's
// message. Subgraphs are flattened first; notes, muted nodes and output-less nodes of classes the
// definitions lack are left out; bypassed nodes and reroutes are bridged to the source of their
// first linked input. `definitions` that is not an object counts as no definitions. Nodes are
// given their inputs in ascending id order, so the same workflow always fails on the same node.
// Values promoted onto a subgraph instance are not read; the inner nodes' own values count.
std::expected<nlohmann::json, std::string> convert_canvas_to_api(const nlohmann::json& document,
                                                                 const nlohmann::json& definitions);

// Advances `index` by one when the value there in the array `values` is the control word
// ("fixed", "increment", "decrement", "randomize") of input `name`: the first of
// `input.required.<name>` and `input.optional.<name>` of `definition` that is an array whose
// second element is an object with `control_after_generate` true decides.
void skip_control_after_generate(const nlohmann::json& values, std::size_t& index, const nlohmann::json& definition,
                                 std::string_view name);

// The id text of the `link` of one element of a canvas node's `inputs`; none when the element is
// not an object, has no `link`, or the link is null or neither a number nor a string.
std::optional<std::string> input_link_id(const nlohmann::json& input);

}  // namespace vantorel::comfyui
