#include "comfyui/dependency_sidecar.hpp"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "comfyui/workflow_checks.hpp"
#include "comfyui/workflow_documents.hpp"
#include "platform/failure_log.hpp"

namespace vantorel::comfyui {

VANTOREL_RECORD_TABLE(WorkflowDependencySidecar,
    VANTOREL_FIELD(dependencies, "dependencies", Required))

namespace fs = std::filesystem;

namespace {

std::vector<ComfyUiDependencyManifestEntry> normalized_entries(const std::vector<ComfyUiDependencyManifestEntry>& entries) {
    std::vector<ComfyUiDependencyManifestEntry> kept;
    kept.reserve(entries.size());
    for (const auto& entry : entries)
        if (auto normalized = normalize_dependency_manifest_entry(entry)) kept.push_back(std::move(*normalized));
    return kept;
}

}  // namespace

fs::path workflow_dependency_sidecar_path(const fs::path& workflow) {
    return workflow.parent_path() / (workflow.filename().string() + ".vantorel-deps");
}

std::vector<ComfyUiDependencyManifestEntry> read_workflow_dependency_sidecar(const fs::path& workflow) {
    // The workflow reader stops one byte past the ceiling and refuses a link in the file's place.
    const auto bytes = read_workflow_file_bytes(workflow_dependency_sidecar_path(workflow), max_dependency_sidecar_bytes);
    if (!bytes || bytes->size() > max_dependency_sidecar_bytes) return {};
    const auto document = nlohmann::json::parse(*bytes, nullptr, false);
    if (document.is_discarded() || !document.is_object()) return {};
    auto sidecar = vantorel::json::from_value<WorkflowDependencySidecar>(document);
    if (!sidecar) return {};
    return normalized_entries(sidecar->dependencies);
}

void write_workflow_dependency_sidecar(const fs::path& workflow, const std::vector<ComfyUiDependencyManifestEntry>& entries,
                                       const base::AtomicWriteOptions& options) {
    WorkflowDependencySidecar sidecar{normalized_entries(entries)};
    if (sidecar.dependencies.empty()) return;
    const auto target = workflow_dependency_sidecar_path(workflow);
    // Ignored past the log line: a workflow without its sidecar still runs, only without the
    // addresses the sidecar would have added.
    platform::log_failure(base::write_file_atomically(target, vantorel::json::to_pretty(sidecar), options),
                          "[comfyui] writing the dependency sidecar {}", target.string());
}

}  // namespace vantorel::comfyui
