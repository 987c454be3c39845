/*
 * Maps the download answers and their items to JSON keys and fills in the count members. A run
 * sorts its items into the lists, then set_outcome_counts derives the counts from them, so it has
 * to be called after the last item is added and before the answer is written.
 */
#include "comfyui/download_results.hpp"

namespace vantorel::comfyui {

// The quoted text is the JSON key, separate from the member name. No optional field in these
// tables carries OmitWhenNone, unlike item_id and total of ComfyUiDownloadProgress, so a missing
// target_path is written as null and its key stays.
VANTOREL_RECORD_TABLE(ComfyUiDownloadItem,
    VANTOREL_FIELD(name, "name", NotRead),
    VANTOREL_FIELD(artifact_url, "artifactUrl", NotRead),
    VANTOREL_FIELD(target_path, "targetPath", NotRead),
    VANTOREL_FIELD(bytes, "bytes", NotRead),
    VANTOREL_FIELD(sha256, "sha256", NotRead),
    VANTOREL_FIELD(message, "message", NotRead))

VANTOREL_RECORD_TABLE(WorkflowDependencyDownloadResult,
    VANTOREL_FIELD(downloaded, "downloaded", NotRead),
    VANTOREL_FIELD(skipped, "skipped", NotRead),
    VANTOREL_FIELD(failed, "failed", NotRead),
    VANTOREL_FIELD(downloaded_count, "downloadedCount", NotRead),
    VANTOREL_FIELD(skipped_count, "skippedCount", NotRead),
    VANTOREL_FIELD(failed_count, "failedCount", NotRead),
    VANTOREL_FIELD(cancelled, "cancelled", NotRead))

VANTOREL_RECORD_TABLE(ComfyUiOnlineDownloadItem,
    VANTOREL_FIELD(id, "id", NotRead),
    VANTOREL_FIELD(title, "title", NotRead),
    VANTOREL_FIELD(category, "category", NotRead),
    VANTOREL_FIELD(target_path, "targetPath", NotRead),
    VANTOREL_FIELD(bytes, "bytes", NotRead),
    VANTOREL_FIELD(sha256, "sha256", NotRead),
    VANTOREL_FIELD(message, "message", NotRead))

VANTOREL_RECORD_TABLE(ComfyUiOnlineDownloadResult,
    VANTOREL_FIELD(downloaded, "downloaded", NotRead),
    VANTOREL_FIELD(skipped, "skipped", NotRead),
    VANTOREL_FIELD(failed, "failed", NotRead),
    VANTOREL_FIELD(manual, "manual", NotRead),
    VANTOREL_FIELD(downloaded_count, "downloadedCount", NotRead),
    VANTOREL_FIELD(skipped_count, "skippedCount", NotRead),
    VANTOREL_FIELD(failed_count, "failedCount", NotRead),
    VANTOREL_FIELD(manual_count, "manualCount", NotRead),
    VANTOREL_FIELD(cancelled, "cancelled", NotRead))

void set_outcome_counts(WorkflowDependencyDownloadResult& result) {
    // The counts are copies: an item appended later leaves them stale until this is called again.
    result.downloaded_count = result.downloaded.size();
    result.skipped_count = result.skipped.size();
    result.failed_count = result.failed.size();
}

// Two downloaded items and one manual one give 2, 0, 0 and 1.
void set_outcome_counts(ComfyUiOnlineDownloadResult& result) {
    result.downloaded_count = result.downloaded.size();
    result.skipped_count = result.skipped.size();
    result.failed_count = result.failed.size();
    result.manual_count = result.manual.size();
}

}  // namespace vantorel::comfyui
