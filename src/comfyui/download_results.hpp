// The answers of the two ComfyUI download commands: the outcome of each model of a workflow's
// dependency download, of each resource of an online batch, and the lists they are sorted into.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/json_codec.hpp"

namespace vantorel::comfyui {

// One model of a workflow's dependency download.
struct ComfyUiDownloadItem {
    std::string name;
    std::optional<std::string> artifact_url;  // validated and normalised; null without a usable one
    std::optional<std::string> target_path;   // null when refused before its target was accepted
    std::uint64_t bytes = 0;                  // written bytes of a downloaded item
    std::optional<std::string> sha256;        // downloaded: the file's; otherwise the expected one
    std::string message;
    bool operator==(const ComfyUiDownloadItem&) const = default;
};
VANTOREL_RECORD(ComfyUiDownloadItem);

// The answer of `download_comfyui_workflow_dependencies`; each list in model order.
struct WorkflowDependencyDownloadResult {
    std::vector<ComfyUiDownloadItem> downloaded;
    std::vector<ComfyUiDownloadItem> skipped;
    std::vector<ComfyUiDownloadItem> failed;
    std::uint64_t downloaded_count = 0;  // the lengths of the lists, set by set_outcome_counts
    std::uint64_t skipped_count = 0;
    std::uint64_t failed_count = 0;
    bool cancelled = false;
};
VANTOREL_RECORD(WorkflowDependencyDownloadResult);

// One resource of an online batch download.
struct ComfyUiOnlineDownloadItem {
    std::string id;
    std::string title;
    std::string category;
    std::optional<std::string> target_path;
    std::uint64_t bytes = 0;
    std::optional<std::string> sha256;
    std::string message;
    bool operator==(const ComfyUiOnlineDownloadItem&) const = default;
};
VANTOREL_RECORD(ComfyUiOnlineDownloadItem);

// The answer of `download_comfyui_online_resources`; each list in request order.
struct ComfyUiOnlineDownloadResult {
    std::vector<ComfyUiOnlineDownloadItem> downloaded;
    std::vector<ComfyUiOnlineDownloadItem> skipped;
    std::vector<ComfyUiOnlineDownloadItem> failed;
    std::vector<ComfyUiOnlineDownloadItem> manual;
    std::uint64_t downloaded_count = 0;  // the lengths of the lists, set by set_outcome_counts
    std::uint64_t skipped_count = 0;
    std::uint64_t failed_count = 0;
    std::uint64_t manual_count = 0;
    bool cancelled = false;
};
VANTOREL_RECORD(ComfyUiOnlineDownloadResult);

// Sets the count members to the lengths of their lists.
void set_outcome_counts(WorkflowDependencyDownloadResult& result);
void set_outcome_counts(ComfyUiOnlineDownloadResult& result);

}  // namespace vantorel::comfyui
