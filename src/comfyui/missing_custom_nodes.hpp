// Which node types of a workflow the running ComfyUI server does not define, which known
// custom-node package provides each, and which node types call a paid cloud service; with the
// record the preflight check answers.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "comfyui/application_input_files.hpp"
#include "comfyui/application_inputs.hpp"
#include "records/json_codec.hpp"

namespace vantorel::comfyui {

// A node type the server does not define; package and repository ("owner/name") when a known
// package provides it, else null.
struct MissingCustomNode {
    std::string class_type;
    std::optional<std::string> package_name;
    std::optional<std::string> repo;
    bool operator==(const MissingCustomNode&) const = default;
};
VANTOREL_RECORD(MissingCustomNode);

// A node type that calls a cloud service, with the service's display name.
struct CloudServiceNode {
    std::string class_type;
    std::string service;
    bool operator==(const CloudServiceNode&) const = default;
};
VANTOREL_RECORD(CloudServiceNode);

// What would keep a workflow from running.
struct WorkflowPreflightReport {
    std::vector<MissingCustomNode> missing_nodes;
    std::vector<MissingWorkflowInput> missing_inputs;
    std::vector<InvalidWorkflowInput> invalid_inputs;
    std::vector<CloudServiceNode> cloud_services;
    bool operator==(const WorkflowPreflightReport&) const = default;
};
VANTOREL_RECORD(WorkflowPreflightReport);

// The package that provides a node class, as the known-package table has it.
struct CustomNodePackage {
    std::string_view package_name;  // its folder under custom_nodes
    std::string_view repo;          // "owner/name"
};

// The known-package table as a lookup from class name (exact case); built on each call.
std::vector<std::pair<std::string_view, CustomNodePackage>> custom_node_package_table();

// The package of a class name (exact case), or none.
std::optional<CustomNodePackage> find_custom_node_package(std::string_view class_type);

// The distinct trimmed non-blank `class_type` texts of the object members of an API workflow,
// sorted; nothing for any other document (a canvas workflow gives none).
std::vector<std::string> collect_api_node_types(const nlohmann::json& document);

// The class names the server defines (the keys of its `/object_info` object); empty for an
// answer that is not an object.
std::set<std::string> node_definition_names(const nlohmann::json& definitions);

// One record per type not in `defined`, in the order given.
std::vector<MissingCustomNode> list_missing_custom_nodes(const std::vector<std::string>& node_types,
                                                         const std::set<std::string>& defined);

// The display name of the cloud service a node type calls, or none.
std::optional<std::string> cloud_service_of_node_type(std::string_view class_type);

// The command's body: the valid installation, the workflow at `path` (trimmed and unquoted), its
// node types (none: an empty list without contacting the server), then the server's definitions.
std::expected<std::vector<MissingCustomNode>, std::string> detect_missing_custom_nodes(
    const std::filesystem::path& settings_path, std::string_view path);

}  // namespace vantorel::comfyui
