#include "comfyui/subgraph_flattening.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "comfyui/workflow_documents.hpp"
#include "comfyui/workflow_support.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::comfyui {

namespace {

using nlohmann::json;

constexpr std::string_view missing_id_message = "组合节点缺少编号，无法转换工作流。";
constexpr std::string_view missing_input_node_message = "组合节点缺少输入定义，无法转换工作流。";
constexpr std::string_view missing_output_node_message = "组合节点缺少输出定义，无法转换工作流。";
constexpr std::string_view missing_links_message = "组合节点缺少连线定义，无法转换工作流。";
constexpr std::string_view missing_producer_message = "组合节点的输出连接缺少内部输出，无法安全转换该工作流。";

struct Source {
    std::string node;
    std::uint64_t slot = 0;
};

// A link written by the flattening: object form with exactly the five members.
json link_object(const std::string& id, const Source& origin, const std::string& target, std::uint64_t target_slot) {
    return json{{"id", id},
                {"origin_id", origin.node},
                {"origin_slot", origin.slot},
                {"target_id", target},
                {"target_slot", target_slot}};
}

std::string ascii_upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

const json* member(const json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

// The id text of a boundary node (`inputNode`, `outputNode`) of a definition.
std::optional<std::string> boundary_id(const json& definition, std::string_view name) {
    const json* boundary = member(definition, name);
    if (boundary == nullptr || !boundary->is_object()) return std::nullopt;
    const json* id = member(*boundary, "id");
    return id == nullptr ? std::nullopt : node_id_text(*id);
}

// The display name of an instance input: the first present of `label`, `localized_name` and
// `name`; not a string or blank gives "输入素材". A usable name is kept untrimmed.
std::string load_node_title(const json& input) {
    for (const std::string_view key : {"label", "localized_name", "name"}) {
        const json* value = member(input, key);
        if (value == nullptr) continue;
        if (value->is_string() && !platform::trim_unicode(value->get_ref<const std::string&>()).empty())
            return value->get<std::string>();
        break;
    }
    return "输入素材";
}

// The data type carried by the first link of `links` with this id that carries one.
const json* inner_link_type(const json& links, const std::string& link_id) {
    for (const json& element : links) {
        const auto link = parse_ui_workflow_link(element);
        if (!link || link->id != link_id) continue;
        if (element.is_array() && element.size() > 5 && !element[5].is_null()) return &element[5];
        if (const json* type = member(element, "type"); type != nullptr && !type->is_null()) return type;
    }
    return nullptr;
}

// The state one call keeps across instances.
struct Flattening {
    json nodes = json::array();
    json links = json::array();
    std::unordered_set<std::string> consumed;
    std::unordered_map<std::string, Source> redirects;
    std::unordered_set<std::string> expanded;
    // Node ids of the top level, with how often each occurs.
    std::unordered_map<std::string, std::size_t> top_level_ids;
    // Inner node ids already written for earlier instances.
    std::unordered_set<std::string> emitted_ids;
    // Rewired links whose source is an outer link's origin: position in `links`, outer link id.
    std::vector<std::pair<std::size_t, std::string>> rewired_from_outer;
};

// True when an inner node id of the definition would name a second node in the result: another
// top-level node (not the instance itself) or a node of an earlier instance.
bool inner_ids_collide(const Flattening& state, const json& inner_nodes, const std::string& instance_id) {
    for (const json& node : inner_nodes) {
        const json* id = member(node, "id");
        const auto text = id == nullptr ? std::nullopt : node_id_text(*id);
        if (!text) continue;
        if (state.emitted_ids.contains(*text)) return true;
        const auto found = state.top_level_ids.find(*text);
        if (found != state.top_level_ids.end() && found->second > (*text == instance_id ? 1u : 0u)) return true;
    }
    return false;
}

// The top-level links that touch instances, read once: the elements into each instance (in link
// order) and the readable links out of each.
struct InstanceLinks {
    std::unordered_map<std::string, json> into;
    std::unordered_map<std::string, std::vector<CanvasLink>> from;
};

InstanceLinks group_instance_links(const json& outer_links, const std::unordered_set<std::string>& instance_ids) {
    InstanceLinks grouped;
    for (const json& element : outer_links) {
        auto link = parse_ui_workflow_link(element);
        if (!link) continue;
        if (instance_ids.contains(link->target_id)) {
            auto [slot, added] = grouped.into.try_emplace(link->target_id, json::array());
            slot->second.push_back(element);
        }
        if (instance_ids.contains(link->origin_id)) grouped.from[link->origin_id].push_back(std::move(*link));
    }
    return grouped;
}

std::expected<void, std::string> expand_instance(Flattening& state, const json& instance, const json& definition,
                                                 const InstanceLinks& outer_links) {
    const json* instance_id_value = member(instance, "id");
    const auto instance_id = instance_id_value == nullptr ? std::nullopt : node_id_text(*instance_id_value);
    if (!instance_id) return std::unexpected(std::string(missing_id_message));
    const auto input_node = boundary_id(definition, "inputNode");
    if (!input_node) return std::unexpected(std::string(missing_input_node_message));
    const auto output_node = boundary_id(definition, "outputNode");
    if (!output_node) return std::unexpected(std::string(missing_output_node_message));
    const json* inner_links = member(definition, "links");
    if (inner_links == nullptr || !inner_links->is_array()) return std::unexpected(std::string(missing_links_message));
    static const json empty = json::array();
    const json* instance_inputs = member(instance, "inputs");
    if (instance_inputs == nullptr || !instance_inputs->is_array()) instance_inputs = &empty;
    const json* instance_outputs = member(instance, "outputs");
    if (instance_outputs == nullptr || !instance_outputs->is_array()) instance_outputs = &empty;
    const json* inner_nodes = member(definition, "nodes");
    if (inner_nodes == nullptr || !inner_nodes->is_array()) inner_nodes = &empty;
    const std::string& id = *instance_id;

    const bool scoped = inner_ids_collide(state, *inner_nodes, id);
    const auto inner = [&](const std::string& node) { return scoped ? fmt::format("{}:{}", id, node) : node; };

    // Step 5: the links across the boundary and the inner link tables.
    static const std::vector<CanvasLink> none;
    const auto into = outer_links.into.find(id);
    std::map<std::uint64_t, CanvasLink> incoming;
    if (into != outer_links.into.end()) collect_links_into_node(into->second, id, incoming);
    const auto from = outer_links.from.find(id);
    const std::vector<CanvasLink>& outgoing = from == outer_links.from.end() ? none : from->second;
    std::vector<CanvasLink> readable_inner;
    std::unordered_set<std::string> from_input;
    std::map<std::uint64_t, std::size_t> links_per_input_slot;
    for (const json& element : *inner_links) {
        auto link = parse_ui_workflow_link(element);
        if (!link) continue;
        if (link->origin_id == *input_node) {
            from_input.insert(link->id);
            ++links_per_input_slot[link->origin_slot];
        }
        readable_inner.push_back(std::move(*link));
    }
    std::map<std::string, std::string> inner_link_ids;
    collect_subgraph_link_ids(*inner_links, id, inner_link_ids);

    // Step 6: the input side.
    struct Rewiring {
        Source source;
        std::string link_id;
        std::optional<std::string> outer_link;
    };
    std::unordered_map<std::string, Rewiring> rewiring;
    std::set<std::uint64_t> load_nodes;
    for (const CanvasLink& link : readable_inner) {
        if (link.origin_id != *input_node) continue;
        const std::uint64_t k = link.origin_slot;
        if (k >= instance_inputs->size() || !(*instance_inputs)[k].is_object()) continue;
        const json& input = (*instance_inputs)[k];
        Rewiring entry;
        if (const auto fed = incoming.find(k); fed != incoming.end()) {
            state.consumed.insert(fed->second.id);
            entry.source = {fed->second.origin_id, fed->second.origin_slot};
            entry.outer_link = fed->second.id;
        } else {
            const json* type = member(input, "type");
            if (type == nullptr || !type->is_string()) continue;
            const std::string upper = ascii_upper(type->get<std::string>());
            std::string_view load_class, name;
            if (upper.find("IMAGE") != std::string::npos) {
                load_class = "LoadImage";
                name = "image";
            } else if (upper.find("VIDEO") != std::string::npos) {
                load_class = "LoadVideo";
                name = "video";
            } else if (upper.find("AUDIO") != std::string::npos) {
                load_class = "LoadAudio";
                name = "audio";
            } else {
                continue;
            }
            const std::string load_id = fmt::format("vantorel_subgraph_{}_input_{}", id, k);
            if (load_nodes.insert(k).second) {
                state.nodes.push_back(json{{"id", load_id},
                                           {"type", load_class},
                                           {"mode", 0},
                                           {"inputs", json::array({json{{"name", name}, {"link", nullptr}}})},
                                           {"widgets_values_named", json{{name, ""}}},
                                           {"title", load_node_title(input)}});
            }
            entry.source = {load_id, 0};
        }
        // One id per inner link when the slot feeds several, so every consumer stays connected.
        entry.link_id = links_per_input_slot[k] > 1
                            ? fmt::format("vantorel_subgraph_{}_input_link_{}_{}_{}", id, k, entry.source.slot, link.id)
                            : fmt::format("vantorel_subgraph_{}_input_link_{}_{}", id, k, entry.source.slot);
        rewiring.insert_or_assign(link.id, std::move(entry));
    }

    // Step 7: the output side.
    std::map<std::uint64_t, Source> producers;
    std::set<std::uint64_t> save_nodes;
    json save_links = json::array();
    for (const CanvasLink& link : readable_inner) {
        if (link.target_id != *output_node) continue;
        const std::uint64_t o = link.target_slot;
        const Source producer{inner(link.origin_id), link.origin_slot};
        bool consumed_outside = false;
        for (const CanvasLink& out : outgoing) consumed_outside = consumed_outside || out.origin_slot == o;
        if (consumed_outside) {
            producers.try_emplace(o, producer);
            continue;
        }
        const json* type = nullptr;
        if (o < instance_outputs->size()) type = member((*instance_outputs)[o], "type");
        if (type == nullptr) type = inner_link_type(*inner_links, link.id);
        if (type == nullptr || !type->is_string()) continue;
        const std::string upper = ascii_upper(type->get<std::string>());
        const bool video = upper.find("VIDEO") != std::string::npos;
        if (!video && upper.find("IMAGE") == std::string::npos) continue;
        // One save node per unconsumed output.
        if (!save_nodes.insert(o).second) continue;
        const std::string save_id = fmt::format("vantorel_subgraph_{}_output_{}", id, o);
        const std::string save_link = fmt::format("vantorel_subgraph_{}_output_link_{}", id, o);
        state.nodes.push_back(
            json{{"id", save_id},
                 {"type", video ? "SaveVideo" : "SaveImage"},
                 {"mode", 0},
                 {"inputs", json::array({json{{"name", video ? "video" : "images"}, {"link", save_link}}})},
                 {"widgets_values_named", json{{"filename_prefix", video ? "video/vantorel" : "vantorel"}}},
                 {"title", video ? "保存视频" : "保存图片"}});
        save_links.push_back(link_object(save_link, producer, save_id, 0));
    }

    // Step 8: the inner nodes, their input links renamed.
    for (const json& node : *inner_nodes) {
        json copy = node;
        if (copy.is_object()) {
            if (const auto inputs = copy.find("inputs"); inputs != copy.end() && inputs->is_array()) {
                for (json& input : *inputs) {
                    if (!input.is_object()) continue;
                    const auto link = input.find("link");
                    if (link == input.end()) continue;
                    const auto text = node_id_text(*link);
                    if (!text) continue;
                    if (const auto rewired = rewiring.find(*text); rewired != rewiring.end())
                        *link = rewired->second.link_id;
                    else if (from_input.contains(*text))
                        input.erase("link");
                    else if (const auto renamed = inner_link_ids.find(*text); renamed != inner_link_ids.end())
                        *link = renamed->second;
                }
            }
            if (const auto node_id = copy.find("id"); node_id != copy.end()) {
                if (const auto text = node_id_text(*node_id)) {
                    if (scoped) *node_id = inner(*text);
                    state.emitted_ids.insert(inner(*text));
                }
            }
        }
        state.nodes.push_back(std::move(copy));
    }

    // Step 9: the inner links.
    for (const CanvasLink& link : readable_inner) {
        if (link.origin_id == *input_node) {
            const auto rewired = rewiring.find(link.id);
            if (rewired == rewiring.end()) continue;
            if (rewired->second.outer_link)
                state.rewired_from_outer.emplace_back(state.links.size(), *rewired->second.outer_link);
            state.links.push_back(
                link_object(rewired->second.link_id, rewired->second.source, inner(link.target_id), link.target_slot));
        } else if (link.target_id != *output_node) {
            state.links.push_back(link_object(inner_link_ids.at(link.id), {inner(link.origin_id), link.origin_slot},
                                              inner(link.target_id), link.target_slot));
        }
    }

    // Step 10: every outside consumer finds its inner producer.
    for (const CanvasLink& out : outgoing) {
        const auto producer = producers.find(out.origin_slot);
        if (producer == producers.end()) return std::unexpected(std::string(missing_producer_message));
        state.redirects.insert_or_assign(out.id, producer->second);
    }
    for (json& link : save_links) state.links.push_back(std::move(link));
    state.expanded.insert(id);
    return {};
}

}  // namespace

std::expected<nlohmann::json, std::string> flatten_subgraphs(const nlohmann::json& document) {
    // Step 1.
    const json* definitions = member(document, "definitions");
    const json* subgraphs = definitions == nullptr ? nullptr : member(*definitions, "subgraphs");
    const json* nodes = member(document, "nodes");
    if (subgraphs == nullptr || !subgraphs->is_array() || nodes == nullptr || !nodes->is_array()) return document;

    // Step 2.
    std::unordered_map<std::string, const json*> table;
    for (const json& definition : *subgraphs)
        if (const json* id = member(definition, "id"); id != nullptr && id->is_string())
            table.insert_or_assign(id->get<std::string>(), &definition);
    static const json no_links = json::array();
    const json* outer_links = member(document, "links");
    if (outer_links == nullptr || !outer_links->is_array()) outer_links = &no_links;

    Flattening state;
    std::unordered_set<std::string> instance_ids;
    for (const json& node : *nodes) {
        const json* id = member(node, "id");
        const auto text = id == nullptr ? std::nullopt : node_id_text(*id);
        if (!text) continue;
        ++state.top_level_ids[*text];
        if (const json* type = member(node, "type"); type != nullptr && type->is_string() &&
                                                     table.contains(type->get_ref<const std::string&>()))
            instance_ids.insert(*text);
    }
    const InstanceLinks instance_links = group_instance_links(*outer_links, instance_ids);

    // Steps 3 to 11.
    for (const json& node : *nodes) {
        const json* type = member(node, "type");
        const auto definition =
            type != nullptr && type->is_string() ? table.find(type->get_ref<const std::string&>()) : table.end();
        if (definition == table.end()) {
            state.nodes.push_back(node);
            continue;
        }
        if (auto expanded = expand_instance(state, node, *definition->second, instance_links); !expanded)
            return std::unexpected(std::move(expanded.error()));
    }

    // Step 12.
    if (state.expanded.empty()) return document;
    // A rewired link fed by another instance's output starts at that instance's inner producer.
    for (const auto& [position, outer_link] : state.rewired_from_outer) {
        json& link = state.links[position];
        if (!state.expanded.contains(link["origin_id"].get<std::string>())) continue;
        const auto redirect = state.redirects.find(outer_link);
        if (redirect == state.redirects.end()) return std::unexpected(std::string(missing_producer_message));
        link["origin_id"] = redirect->second.node;
        link["origin_slot"] = redirect->second.slot;
    }
    for (const json& element : *outer_links) {
        const auto link = parse_ui_workflow_link(element);
        if (!link || state.consumed.contains(link->id) || state.expanded.contains(link->target_id)) continue;
        if (const auto redirect = state.redirects.find(link->id); redirect != state.redirects.end())
            state.links.push_back(link_object(link->id, redirect->second, link->target_id, link->target_slot));
        else if (state.expanded.contains(link->origin_id))
            return std::unexpected(std::string(missing_producer_message));
        else
            state.links.push_back(element);
    }

    // Step 13.
    json result = json::object();
    for (const auto& [name, value] : document.items())
        if (name != "nodes" && name != "links") result[name] = value;
    result["nodes"] = std::move(state.nodes);
    result["links"] = std::move(state.links);
    return result;
}

}  // namespace vantorel::comfyui
