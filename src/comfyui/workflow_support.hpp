// Small steps that the workflow operations build on: re-keying the links of a flattened subgraph,
// the links that feed one node, dependency records from a workflow's model metadata, the first
// editable canvas workflow among candidate files, safe relative entries of a package
// description, and the blocking body of the workflow dependency download.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/folder_layout.hpp"
#include "comfyui/download_runs.hpp"
#include "comfyui/installation.hpp"
#include "comfyui/workflow_documents.hpp"
#include "records/json_codec.hpp"

namespace vantorel::comfyui {

// One model a workflow needs, as `analyze_comfyui_workflow_dependencies` reports it.
struct WorkflowModelDependency {
    std::string reference;
    std::string input_name;
    std::string status;  // a WorkflowDependencyStatus text
    std::optional<std::string> local_path;
    std::optional<std::string> source_page_url;
    std::optional<std::string> artifact_url;
    std::optional<std::string> target_directory;
    std::optional<std::string> sha256;
    bool operator==(const WorkflowModelDependency&) const = default;
};
VANTOREL_RECORD(WorkflowModelDependency);

struct WorkflowDependencyStatus {
    static constexpr std::string_view located = "located";
    static constexpr std::string_view downloadable = "downloadable";
    static constexpr std::string_view unresolved = "unresolved";
};

// One entry of a workflow's official model metadata, as the workflow code gathered it.
struct ModelMetadataEntry {
    std::string file_name;
    std::optional<std::string> url;
    std::optional<std::string> directory;
    std::optional<std::string> sha256;   // already checked
    std::optional<std::string> problem;  // set when the entry is unusable
};

// For every element that reads as a canvas link: its id → "vantorel_subgraph_<prefix>_link_<id>".
// A repeated id keeps the last value.
void collect_subgraph_link_ids(const nlohmann::json& links, std::string_view prefix,
                               std::map<std::string, std::string>& ids);

// For every canvas link whose target id equals `node_id` exactly: its target slot → the link; a
// later link into the same slot replaces an earlier one.
void collect_links_into_node(const nlohmann::json& links, std::string_view node_id,
                             std::map<std::uint64_t, CanvasLink>& into_slots);

// One record per entry, in entry order: `located` when the file is present under the normalised
// target; else `downloadable` when the target, the file name for it and the address are
// accepted and the entry has no problem; else `unresolved`.
std::vector<WorkflowModelDependency> check_metadata_model_dependencies(const std::vector<ModelMetadataEntry>& entries,
                                                                       const std::filesystem::path& comfyui_root);

// The bytes of the first candidate that is a regular file (not a link) of at most 16 MiB holding
// a JSON object with `nodes` and `links` arrays; none when no candidate qualifies.
std::optional<std::string> find_first_canvas_workflow_file(const std::vector<std::filesystem::path>& candidates);

// Each text trimmed and stripped of trailing "/"; empty ones, ones holding ".." and ones starting
// with "/" are dropped.
std::vector<std::string> keep_safe_relative_entries(const std::vector<std::string>& texts);

// The blocking body of `download_comfyui_workflow_dependencies`: the path is trimmed and
// unquoted, a reporter for the run is prepared (its first progress report goes out at once), and
// `download` (the workflow model download: settings file, workflow path, reporter) answers.
template <class Download>
auto run_workflow_dependency_download(std::string_view workflow_path, std::string run_id, CancelFlag cancel_flag,
                                      DownloadEventSink sink, Download&& download) {
    const std::filesystem::path path(base::clean_root_text(workflow_path));
    // A new reporter's last event lies 150 ms back with no percentage yet: its first report is sent.
    ComfyUiDownloadReporter reporter(std::move(sink), std::move(run_id), std::move(cancel_flag));
    return std::forward<Download>(download)(comfyui_settings_path(), path, reporter);
}

}  // namespace vantorel::comfyui
