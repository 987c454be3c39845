// Workflow dependency analysis: the node types a workflow uses and every model file it needs,
// each found in the installation, downloadable from a checked address, or unresolved. Also the
// official model metadata a workflow document may carry, read and merged here for the model
// download as well.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "comfyui/file_checks.hpp"
#include "comfyui/workflow_documents.hpp"
#include "comfyui/workflow_support.hpp"
#include "records/comfyui_records.hpp"
#include "records/json_codec.hpp"

namespace vantorel::comfyui {

// The status texts of one model: `located`, `downloadable`, `unresolved`.
using WorkflowModelDependencyStatus = WorkflowDependencyStatus;

// The overall verdict texts.
struct WorkflowDependencyResolution {
    static constexpr std::string_view no_model_references = "noModelReferences";
    static constexpr std::string_view auto_locatable = "autoLocatable";
    static constexpr std::string_view unresolved = "unresolved";
    static constexpr std::string_view partially_locatable = "partiallyLocatable";
};

// A sidecar entry of kind node, input or other, as the analysis reports it.
struct WorkflowSidecarEntry {
    std::string name;
    std::string kind;
    std::optional<std::string> source_page_url;  // the artifact address when no page is given
    std::optional<std::string> artifact_url;
    std::optional<std::string> target_directory;
    std::optional<std::string> sha256;  // lower-cased, not checked
    bool located = false;               // only kind input, by its name in its target folder
    bool downloadable = false;          // always false
    bool operator==(const WorkflowSidecarEntry&) const = default;
};
VANTOREL_RECORD(WorkflowSidecarEntry);

// The answer of `analyze_comfyui_workflow_dependencies`.
struct WorkflowDependencyAnalysis {
    std::uint64_t node_count = 0;
    std::uint64_t node_type_count = 0;
    std::vector<std::string> node_types;  // ascending byte order
    std::uint64_t model_reference_count = 0;
    std::uint64_t auto_locatable_count = 0;  // status located
    std::uint64_t unresolved_count = 0;
    std::string resolution;  // a WorkflowDependencyResolution text
    std::vector<WorkflowModelDependency> models;
    std::vector<WorkflowSidecarEntry> sidecar_entries;
    std::string note;
};
VANTOREL_RECORD(WorkflowDependencyAnalysis);

// One model of a workflow's official metadata.
struct WorkflowModelMetadata {
    std::string name;
    std::optional<std::string> url;
    std::optional<std::string> directory;
    std::optional<std::string> sha256;
    std::optional<std::string> error;
    bool operator==(const WorkflowModelMetadata&) const = default;
};

inline constexpr std::string_view workflow_metadata_missing_name_message = "工作流模型元数据缺少 name。";
inline constexpr std::string_view workflow_metadata_conflict_message =
    "同一目标模型在工作流中包含冲突的下载地址或 SHA-256，已禁止自动下载。";
inline constexpr std::string_view workflow_metadata_input_name = "workflow metadata";
inline constexpr std::string_view sidecar_model_input_name = "应用依赖清单";
inline constexpr std::string_view workflow_dependency_note =
    "按官方工作流模型元数据和精确文件名检查依赖；仅带安全 HTTPS 直链与 models/input 目标目录的缺失模型可自动下载，绝不安装自定义节点。";
inline constexpr std::string_view workflow_dependency_sidecar_note = " 已合并应用下载清单中的依赖与原始链接。";
inline constexpr std::string_view unrecognised_workflow_message = "工作流既不是可识别的 API/UI 格式，也没有官方模型元数据。";
inline constexpr std::string_view canvas_without_nodes_message = "画布工作流没有节点。";

// The metadata of the document as stored: the top-level "models" array, then the "models" array
// of every node's "properties", merged in that order. Only non-blank texts count (trimmed); a
// missing name becomes "未命名模型 <position in its array from 1>" with the missing-name error, an
// invalid hash leaves no sha256 and its error.
std::vector<WorkflowModelMetadata> collect_official_model_metadata(const nlohmann::json& document);

// Appends the entry, or merges it into the first entry of the same target (directory with "\" as
// "/", "/" trimmed at both ends, ASCII lower case; NUL; the name in ASCII lower case): differing
// urls (ASCII case ignored) or differing sha256 mark the conflict error; then every field the
// existing entry lacks is taken from the new one.
void merge_official_model_metadata(std::vector<WorkflowModelMetadata>& list, WorkflowModelMetadata entry);

// The models a workflow's dependency download fetches: the official metadata of the document,
// then each sidecar entry of kind "model" whose trimmed name is not blank and not yet listed
// (ASCII case ignored), with its address when valid (normalised), its target folder when
// accepted, its SHA-256 when well formed, and no error. A sidecar entry is named by its `name`.
std::vector<WorkflowModelMetadata> collect_workflow_download_models(
    const nlohmann::json& document, const std::vector<ComfyUiDependencyManifestEntry>& sidecar);

// A model file string found in a prompt's inputs, with the input name that holds it.
struct ModelCandidate {
    std::string value;
    std::string input_name;
    bool operator==(const ModelCandidate&) const = default;
};

// Walks an input value: a string whose extension (read after cutting at the first "?" or "#") is
// a model file extension is a candidate; an array passes the input name to its elements; an object
// passes each of its keys (ascending byte order) as the name for its value.
void collect_model_file_strings(const nlohmann::json& value, std::string_view input_name,
                                std::vector<ModelCandidate>& candidates);

// The candidates without repeats, first one kept: the same input name ignoring ASCII case and the
// same value ignoring ASCII case once "\" reads as "/".
std::vector<ModelCandidate> dedupe_model_candidates(const std::vector<ModelCandidate>& candidates);

// Whether a file exists at a path; the analysis asks nothing else of the file system for input
// references.
using ExistingFileTest = std::function<bool(const std::filesystem::path&)>;

// One dependency per candidate, in order, skipping those whose file name is a metadata name
// (ASCII case ignored): a value holding "//" or not a safe relative path is unresolved; otherwise
// it is looked for under models/, then the class folders of its input name, then the known model
// folders, each distinct path once; the first existing file locates it.
std::vector<WorkflowModelDependency> collect_workflow_model_references(
    const std::vector<ModelCandidate>& candidates, const std::vector<WorkflowModelMetadata>& metadata,
    const std::filesystem::path& comfyui_root, const ExistingFileTest& exists = regular_file_at);

// The analysis of a parsed workflow document with its sidecar entries (already normalised), in
// the installation whose ComfyUI folder is `comfyui_root`. Reads files only to test their
// presence; writes nothing.
std::expected<WorkflowDependencyAnalysis, std::string> analyze_workflow_document_dependencies(
    const nlohmann::json& document, const std::vector<ComfyUiDependencyManifestEntry>& sidecar,
    const std::filesystem::path& comfyui_root, const ExistingFileTest& exists = regular_file_at);

// The command body: the path trimmed and unquoted, the installation required valid, the workflow
// read, its sidecar read, and the analysis.
std::expected<WorkflowDependencyAnalysis, std::string> analyze_comfyui_workflow_dependencies(
    const std::filesystem::path& settings_path, std::string_view path);

}  // namespace vantorel::comfyui
