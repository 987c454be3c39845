// The two workflow formats: the canvas workflow the editor saves and the API prompt the server
// runs, with the small readers every workflow operation shares (node ids, canvas links, the
// format test and the prompt check). Pure functions over a parsed document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vantorel::comfyui {

// A canvas link: [id, origin id, origin slot, target id, target slot, ...] or the same as object
// members `id`, `origin_id`, `origin_slot`, `target_id`, `target_slot`.
struct CanvasLink {
    std::string id;
    std::string origin_id;
    std::uint64_t origin_slot = 0;
    std::string target_id;
    std::uint64_t target_slot = 0;
    bool operator==(const CanvasLink&) const = default;
};

// The id text of a node or link: a string unchanged (not trimmed), a number in its JSON text form
// (the number 7 and the string "7" name the same node); none for any other value.
std::optional<std::string> node_id_text(const nlohmann::json& value);

// A canvas link read from either form; none when a part is missing, an id is no id, or a slot is
// not a non-negative integer (negative, fractional or not a number).
std::optional<CanvasLink> parse_ui_workflow_link(const nlohmann::json& value);

// True exactly when the document is an object whose `nodes` and `links` members are both arrays.
bool is_canvas_workflow(const nlohmann::json& document);

// The node count of an API prompt, or why the document is not one. Nodes are checked in member
// order (ascending byte order of their ids); the first offending node answers.
std::expected<std::size_t, std::string> validate_api_workflow(const nlohmann::json& document);

}  // namespace vantorel::comfyui
