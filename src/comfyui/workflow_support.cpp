/*
 * Reads link arrays, model metadata, candidate files and package entries, and gathers what is
 * usable from them. The functions share no state and report no errors: an element that cannot be
 * read or accepted is skipped or, for a model, recorded as unresolved. The two link collectors add
 * to a map the caller owns, so calls for several link arrays accumulate. The dependency check and
 * the workflow search also look at the disk.
 */
#include "comfyui/workflow_support.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <fstream>
#include <iterator>

#include "comfyui/download_targets.hpp"
#include "comfyui/file_checks.hpp"
#include "comfyui/local_scan.hpp"
#include "comfyui/model_urls.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::comfyui {

VANTOREL_RECORD_TABLE(WorkflowModelDependency,
    VANTOREL_FIELD(reference, "reference", Required),
    VANTOREL_FIELD(input_name, "inputName", Required),
    VANTOREL_FIELD(status, "status", Required),
    VANTOREL_FIELD(local_path, "localPath", Optional),
    VANTOREL_FIELD(source_page_url, "sourcePageUrl", Optional),
    VANTOREL_FIELD(artifact_url, "artifactUrl", Optional),
    VANTOREL_FIELD(target_directory, "targetDirectory", Optional),
    VANTOREL_FIELD(sha256, "sha256", Optional))

namespace fs = std::filesystem;

void collect_subgraph_link_ids(const nlohmann::json& links, std::string_view prefix,
                               std::map<std::string, std::string>& ids) {
    if (!links.is_array()) return;
    // With prefix "7", link "12" maps to "vantorel_subgraph_7_link_12". The prefix keeps equal
    // link ids of two subgraphs apart in their new names, while the map itself is keyed by the old
    // id alone.
    for (const auto& element : links)
        if (auto link = parse_ui_workflow_link(element))
            ids.insert_or_assign(link->id, fmt::format("vantorel_subgraph_{}_link_{}", prefix, link->id));
}

void collect_links_into_node(const nlohmann::json& links, std::string_view node_id,
                             std::map<std::uint64_t, CanvasLink>& into_slots) {
    if (!links.is_array()) return;
    for (const auto& element : links) {
        auto link = parse_ui_workflow_link(element);
        // The slot number is the key, so the map lists the links by slot whatever their order in
        // the array.
        if (link && link->target_id == node_id) into_slots.insert_or_assign(link->target_slot, std::move(*link));
    }
}

std::vector<WorkflowModelDependency> check_metadata_model_dependencies(const std::vector<ModelMetadataEntry>& entries,
                                                                       const fs::path& comfyui_root) {
    std::vector<WorkflowModelDependency> records;
    records.reserve(entries.size());
    for (const auto& entry : entries) {
        // A refused directory or address stays empty; the entry still gets its record.
        std::optional<std::string> directory;
        if (entry.directory)
            if (auto normalized = normalize_model_target_directory(*entry.directory)) directory = std::move(*normalized);
        std::optional<std::string> url;
        if (entry.url)
            if (auto accepted = validate_model_download_url(*entry.url)) url = accepted->href();

        WorkflowModelDependency record;
        record.reference = entry.file_name;
        record.input_name = "workflow metadata";
        // Short-circuits on a missing directory, which both the name check and the path below
        // dereference.
        const bool placeable = directory && is_allowed_model_file_name(entry.file_name, *directory);
        if (placeable) {
            auto candidate = comfyui_root / *directory / entry.file_name;  // "/"-separated parts
            // A file already on disk counts as located even when the entry has a problem or no
            // accepted address.
            if (regular_file_at(candidate)) {
                record.status = WorkflowDependencyStatus::located;
                record.local_path = candidate.string();
            }
        }
        if (record.status.empty())
            record.status = placeable && !entry.problem && url ? WorkflowDependencyStatus::downloadable
                                                               : WorkflowDependencyStatus::unresolved;
        record.source_page_url = url;
        record.artifact_url = url;
        record.target_directory = directory;
        record.sha256 = entry.sha256;
        records.push_back(std::move(record));
    }
    return records;
}

std::optional<std::string> find_first_canvas_workflow_file(const std::vector<fs::path>& candidates) {
    for (const auto& candidate : candidates) {
        struct stat details {};
        // The size is tested before the read, so an oversized file is passed over without being
        // loaded.
        if (::lstat(candidate.c_str(), &details) != 0 || !S_ISREG(details.st_mode) ||
            static_cast<std::uint64_t>(details.st_size) > max_classified_workflow_bytes)
            continue;
        std::ifstream in(candidate, std::ios::binary);
        if (!in) continue;
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) continue;
        // Parsing without exceptions turns a syntax error into a discarded value, so the next
        // candidate is tried. The bytes go back as read, not re-serialised.
        const auto document = nlohmann::json::parse(bytes, nullptr, false);
        if (!document.is_discarded() && is_canvas_workflow(document)) return bytes;
    }
    return std::nullopt;
}

std::vector<std::string> keep_safe_relative_entries(const std::vector<std::string>& texts) {
    std::vector<std::string> kept;
    for (const auto& text : texts) {
        auto entry = platform::trim_unicode(text);
        while (entry.ends_with('/')) entry.remove_suffix(1);
        // " loras/ " becomes "loras", and "/" shrinks to nothing and is dropped. ".." is sought as
        // text, not as a path component, so "a..b" is dropped too.
        if (entry.empty() || entry.find("..") != std::string_view::npos || entry.starts_with('/')) continue;
        kept.emplace_back(entry);
    }
    return kept;
}

}  // namespace vantorel::comfyui
