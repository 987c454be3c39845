// The dependency sidecar: an optional file beside a workflow that lists the models, nodes, inputs
// and other files the workflow needs, with their download addresses. A workflow named flow.json
// has its sidecar in flow.json.vantorel-deps, in the same folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/pending_temp_file.hpp"
#include "records/comfyui_records.hpp"
#include "records/json_codec.hpp"

namespace vantorel::comfyui {

// The file beside a workflow: one object whose "dependencies" array is required.
struct WorkflowDependencySidecar {
    std::vector<ComfyUiDependencyManifestEntry> dependencies;
};
VANTOREL_RECORD(WorkflowDependencySidecar);

// Sidecars larger than this (256 KiB) are ignored.
inline constexpr std::uint64_t max_dependency_sidecar_bytes = 262'144;

// The workflow's full file name followed by ".vantorel-deps", in the workflow's folder.
std::filesystem::path workflow_dependency_sidecar_path(const std::filesystem::path& workflow);

// The normalised entries of the workflow's sidecar, in file order (entries failing the
// normalisation dropped). Empty when the file is missing, unreadable (a link in its place
// included), larger than 256 KiB, not valid JSON or not an object with a "dependencies" array of
// entries whose values are texts.
std::vector<ComfyUiDependencyManifestEntry> read_workflow_dependency_sidecar(const std::filesystem::path& workflow);

// Normalises the entries; when at least one remains, writes the sidecar (indented by two spaces,
// all seven keys of every entry) through a temporary sibling renamed over the old file, so that
// readers see either the old sidecar or the new one. When none remains nothing is written and an
// existing sidecar stays. A failed write is logged and otherwise ignored: the sidecar only adds
// addresses to what the workflow already says.
void write_workflow_dependency_sidecar(const std::filesystem::path& workflow,
                                       const std::vector<ComfyUiDependencyManifestEntry>& entries,
                                       const base::AtomicWriteOptions& options = {});

}  // namespace vantorel::comfyui
