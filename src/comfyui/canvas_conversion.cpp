/*
 * Converts a canvas workflow, made of node and link lists with positional widget values, into a
 * prompt keyed by node id. After subgraphs are flattened, one pass indexes the links and a second
 * sorts nodes into active ones and ones that merely pass a link through. For each active node the
 * widget values are then given names, and links are written over them. Both kinds of table must be
 * complete before any link is resolved, since a link may cross several pass-through nodes. The
 * result is validated before it is returned.
 */
#include "comfyui/canvas_conversion.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "comfyui/subgraph_flattening.hpp"
#include "comfyui/workflow_checks.hpp"
#include "comfyui/workflow_documents.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::comfyui {

namespace {

using nlohmann::json;

// Null means the value is not an object or lacks the name. A member that holds JSON null still
// gives a pointer, so callers test the type as well.
const json* member(const json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

// True when the input spec asks the editor for a control word after its value.
bool has_control_after_generate(const json* spec) {
    if (spec == nullptr || !spec->is_array() || spec->size() < 2 || !(*spec)[1].is_object()) return false;
    const json* flag = member((*spec)[1], "control_after_generate");
    return flag != nullptr && flag->is_boolean() && flag->get<bool>();
}

// The pointer borrows a node of the flattened workflow, which must stay alive and unchanged until
// the prompt is built.
struct ActiveNode {
    const json* node = nullptr;
    std::string class_type;
};

// Lookup tables for one conversion: links by link id, for a pass-through node the id of the link
// that feeds it, and the nodes that will appear in the prompt. A node id is put in either
// pass_through or active as its node is read.
struct Tables {
    std::unordered_map<std::string, CanvasLink> links;
    std::unordered_map<std::string, std::string> pass_through;
    // Ordered by id text, so inputs are built (and failures found) in the same order every time.
    std::map<std::string, ActiveNode> active;
};

// The first element of the node's `inputs` that has a link id, if any.
std::optional<std::string> first_linked_input(const json& node) {
    const json* inputs = member(node, "inputs");
    if (inputs == nullptr || !inputs->is_array()) return std::nullopt;
    // List order decides: when several inputs are linked, the first one is what the bridge
    // follows.
    for (const json& input : *inputs)
        if (auto id = input_link_id(input)) return id;
    return std::nullopt;
}

// Widget values matched to input names, for a node without `widgets_values_named`.
std::expected<json, std::string> widget_inputs(const json& node, const std::string& class_type,
                                               const json& definitions) {
    const json* definition = member(definitions, class_type);
    if (definition == nullptr || !definition->is_object())
        return std::unexpected(fmt::format("ComfyUI 未提供节点 {} 的输入定义。", class_type));
    const json* input_order = member(*definition, "input_order");
    if (input_order == nullptr || !input_order->is_object())
        return std::unexpected(fmt::format("节点 {} 缺少输入顺序定义，无法转换画布工作流。", class_type));

    // A lone value that is not a list is treated as a list of one, so both passes below can work
    // by position.
    json values = json::array();
    if (const json* widgets = member(node, "widgets_values")) {
        if (widgets->is_array())
            values = *widgets;
        else
            values.push_back(*widgets);
    }
    static const json none = json::array();
    const json* node_inputs = member(node, "inputs");
    if (node_inputs == nullptr || !node_inputs->is_array()) node_inputs = &none;
    std::set<std::string> linked;
    linked_input_names(*node_inputs, linked);

    json inputs = json::object();
    // One cursor serves both passes. With values [42, "randomize", 20] and widget inputs seed and
    // steps, seed takes 42, the control word is skipped if the definition asks for one, and steps
    // takes 20.
    std::size_t index = 0;
    std::unordered_set<std::string> consumed;
    // The node's own widget entries come first. A linked one still takes its value, which keeps
    // the cursor aligned; link_inputs replaces that value later.
    for (const json& input : *node_inputs) {
        const json* name = member(input, "name");
        if (member(input, "widget") == nullptr || name == nullptr || !name->is_string()) continue;
        if (index >= values.size()) break;
        const std::string& text = name->get_ref<const std::string&>();
        consumed.insert(text);
        inputs[text] = values[index++];
        skip_control_after_generate(values, index, *definition, text);
    }
    // Values still left go to the remaining names in definition order. Linked or already filled
    // names are passed over without moving the cursor.
    for (const std::string_view list : {"required", "optional"}) {
        const json* names = member(*input_order, list);
        if (names == nullptr || !names->is_array()) continue;
        for (const json& name : *names) {
            if (!name.is_string()) continue;
            const std::string& text = name.get_ref<const std::string&>();
            if (linked.contains(text) || consumed.contains(text) || index >= values.size()) continue;
            inputs[text] = values[index++];
            skip_control_after_generate(values, index, *definition, text);
        }
    }
    return inputs;
}

// The node's links as [origin node, origin slot], bridged over bypassed nodes and reroutes.
void link_inputs(const std::string& node_id, const json& node, const Tables& tables, json& inputs) {
    const json* node_inputs = member(node, "inputs");
    if (node_inputs == nullptr || !node_inputs->is_array()) return;
    for (const json& input : *node_inputs) {
        const json* name = member(input, "name");
        if (name == nullptr || !name->is_string()) continue;
        const auto link_id = input_link_id(input);
        if (!link_id) continue;
        const auto link = tables.links.find(*link_id);
        // A link that is unknown or that names another node as its target is ignored, so the input
        // keeps its widget value if it has one.
        if (link == tables.links.end() || link->second.target_id != node_id) continue;
        std::string origin = link->second.origin_id;
        std::uint64_t slot = link->second.origin_slot;
        std::unordered_set<std::string> visited;
        bool connected = true;
        // Follows the chain back until the origin is no longer a pass-through node. If 4 feeds
        // reroute 5 and 5 feeds 3, node 3 ends up with node 4 and the slot used on 4. A repeated
        // origin or an unknown link ends the walk as unconnected, so a loop cannot run forever.
        for (auto pass = tables.pass_through.find(origin); pass != tables.pass_through.end();
             pass = tables.pass_through.find(origin)) {
            const auto next = tables.links.find(pass->second);
            if (!visited.insert(origin).second || next == tables.links.end()) {
                connected = false;
                break;
            }
            origin = next->second.origin_id;
            slot = next->second.origin_slot;
        }
        if (!connected || !tables.active.contains(origin)) continue;
        // Overwrites a widget value of the same name, which is why this must run after the values
        // are filled in.
        inputs[name->get<std::string>()] = json::array({origin, slot});
    }
}

}  // namespace

std::optional<std::string> input_link_id(const nlohmann::json& input) {
    const json* link = member(input, "link");
    if (link == nullptr) return std::nullopt;
    return node_id_text(*link);
}

// Expects the index to stand just past the value of the named input, and moves it by at most one.
void skip_control_after_generate(const nlohmann::json& values, std::size_t& index, const nlohmann::json& definition,
                                 std::string_view name) {
    const json* input = member(definition, "input");
    if (input == nullptr || !input->is_object()) return;
    bool qualifies = false;
    for (const std::string_view group : {"required", "optional"}) {
        const json* specs = member(*input, group);
        if (specs != nullptr && has_control_after_generate(member(*specs, name))) {
            qualifies = true;
            break;
        }
    }
    // The definition alone is not enough: the next value must also be one of the four words. When
    // a workflow holds [42, 20] without a control word, 20 stays in place for the next input.
    if (!qualifies || !values.is_array() || index >= values.size() || !values[index].is_string()) return;
    static constexpr std::array<std::string_view, 4> words{"fixed", "increment", "decrement", "randomize"};
    const std::string& value = values[index].get_ref<const std::string&>();
    for (const std::string_view word : words)
        if (value == word) {
            ++index;
            return;
        }
}

std::expected<nlohmann::json, std::string> convert_canvas_to_api(const nlohmann::json& document,
                                                                 const nlohmann::json& definitions) {
    auto flattened = flatten_subgraphs(document);
    if (!flattened) return std::unexpected(std::move(flattened.error()));
    const json& workflow = *flattened;
    if (!is_canvas_workflow(workflow)) return std::unexpected(std::string("工作流不是 ComfyUI 画布格式。"));
    // Definitions that are not an object count as knowing no class at all.
    static const json no_definitions = json::object();
    const json& known = definitions.is_object() ? definitions : no_definitions;

    Tables tables;
    // Elements that do not parse as links are skipped, and for a repeated link id the last one
    // wins.
    for (const json& element : workflow["links"])
        if (auto link = parse_ui_workflow_link(element)) tables.links.insert_or_assign(link->id, std::move(*link));

    for (const json& node : workflow["nodes"]) {
        const json* id_value = member(node, "id");
        const auto id = id_value == nullptr ? std::nullopt : node_id_text(*id_value);
        if (!id) continue;
        if (is_inactive_node(node)) {
            const json& mode = node["mode"];
            // Inactive nodes stay out of the prompt. Mode 4 with a linked input leaves a bridge;
            // in other modes links from the node lead nowhere and are dropped.
            if (mode.is_number_integer() && mode.get<std::int64_t>() == 4)
                if (auto link = first_linked_input(node)) tables.pass_through.insert_or_assign(*id, std::move(*link));
            continue;
        }
        const json* type = member(node, "type");
        if (type == nullptr || !type->is_string()) continue;
        const std::string& class_type = type->get_ref<const std::string&>();
        if (is_note_node(class_type)) continue;
        // Tested before the definitions are consulted, so a reroute is bridged even if its class
        // is known.
        if (class_type == "Reroute") {
            if (auto link = first_linked_input(node)) tables.pass_through.insert_or_assign(*id, std::move(*link));
            continue;
        }
        if (known.contains(class_type)) {
            tables.active.insert_or_assign(*id, ActiveNode{&node, class_type});
            continue;
        }
        // An unknown class with outputs stops the conversion, since other nodes may depend on it.
        // One without outputs cannot feed anything and is left out.
        const json* outputs = member(node, "outputs");
        if (outputs != nullptr && outputs->is_array() && !outputs->empty())
            return std::unexpected(fmt::format("ComfyUI 缺少节点 {}，无法转换该工作流。", class_type));
    }

    json prompt = json::object();
    for (const auto& [id, active] : tables.active) {
        const json& node = *active.node;
        json inputs;
        // Values that already carry names are taken whole, so such a node needs no input order in
        // its definition.
        if (const json* named = member(node, "widgets_values_named"); named != nullptr && named->is_object()) {
            inputs = *named;
        } else {
            auto matched = widget_inputs(node, active.class_type, known);
            if (!matched) return std::unexpected(std::move(matched.error()));
            inputs = std::move(*matched);
        }
        link_inputs(id, node, tables, inputs);
        std::string title = active.class_type;
        // Trimming is only the test for a blank title, which yields to the class name; a given
        // title is stored with its spaces.
        if (const json* given = member(node, "title"); given != nullptr && given->is_string() &&
                                                       !platform::trim_unicode(given->get_ref<const std::string&>()).empty())
            title = given->get<std::string>();
        prompt[id] = json{{"inputs", std::move(inputs)},
                          {"class_type", active.class_type},
                          {"_meta", json{{"title", std::move(title)}}}};
    }
    if (auto checked = validate_api_workflow(prompt); !checked) return std::unexpected(std::move(checked.error()));
    return prompt;
}

}  // namespace vantorel::comfyui
