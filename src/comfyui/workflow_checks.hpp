// Small rules of the ComfyUI code: online services behind API nodes, prompt node labels,
// dependency manifest entries and the user-data folders of an installation.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "records/comfyui_records.hpp"

namespace vantorel::comfyui {

// (class type, display name) of the paid online service that a ComfyUI API node calls, or none
// when the class type is not an API node.
std::optional<std::pair<std::string, std::string>> api_node_provider_name(std::string_view class_type);

// (node id, label) of a prompt node whose "class_type" is non-blank text: the trimmed non-blank
// "_meta"."title", else the trimmed class type, cut to 160 characters. None for other nodes.
std::optional<std::pair<std::string, std::string>> prompt_node_label(std::string_view node_id,
                                                                     const nlohmann::json& node);

// Adds the text "name" of every input object whose "link" is present and not null.
void linked_input_names(const nlohmann::json& inputs, std::set<std::string>& names);

// True when the reference's file name (its last component after "/" or "\"), ASCII-lower-cased,
// is not one of the known names.
bool is_unlisted_model_file_name(const std::set<std::string>& known_names, std::string_view reference);

// The checked and normalised entry of a workflow's dependency manifest, or none when it is
// dropped.
std::optional<ComfyUiDependencyManifestEntry> normalize_dependency_manifest_entry(
    ComfyUiDependencyManifestEntry entry);

// True when a path relative to the top folder of a ComfyUI installation belongs to the program,
// false when it is user data (models, custom nodes, inputs, outputs and the like).
bool is_comfyui_program_path(std::string_view path);

}  // namespace vantorel::comfyui
