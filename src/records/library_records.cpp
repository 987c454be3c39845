#include "records/library_records.hpp"

#include <limits>

#include <nlohmann/json.hpp>

namespace vantorel {

VANTOREL_RECORD_TABLE(BlenderLibraryAsset,
    VANTOREL_FIELD(name, "name", Required),
    VANTOREL_FIELD(kind, "kind", Required),
    VANTOREL_FIELD(catalog, "catalog", Defaulted),
    VANTOREL_FIELD(catalog_id, "catalogId", Defaulted),
    VANTOREL_FIELD(tags, "tags", Defaulted),
    VANTOREL_FIELD(preview, "preview", Defaulted),
    VANTOREL_FIELD(dependencies, "dependencies", Defaulted))

VANTOREL_RECORD_TABLE(LocalResourceFile,
    VANTOREL_FIELD(blender_asset, "blenderAsset", Optional),
    VANTOREL_FIELD(section, "section", Defaulted),
    VANTOREL_FIELD(resource_id, "resourceId", Required),
    VANTOREL_FIELD(slug, "slug", Required),
    VANTOREL_FIELD(title, "title", Required),
    VANTOREL_FIELD(category, "category", Required),
    VANTOREL_FIELD(subcategory, "subcategory", Defaulted),
    VANTOREL_FIELD(file_type, "fileType", Required),
    VANTOREL_FIELD(file_size, "fileSize", Required),
    VANTOREL_FIELD(file_path, "filePath", Required),
    VANTOREL_FIELD(source_url, "sourceUrl", Required),
    VANTOREL_FIELD(downloaded_at, "downloadedAt", Required),
    VANTOREL_FIELD(created_at, "createdAt", Defaulted),
    VANTOREL_FIELD(asset_type, "assetType", Defaulted),
    VANTOREL_FIELD(renderer, "renderer", Defaulted),
    VANTOREL_FIELD(tags, "tags", Defaulted),
    VANTOREL_FIELD(preview_path, "previewPath", Defaulted),
    VANTOREL_FIELD(thumbnail_path, "thumbnailPath", Defaulted),
    VANTOREL_FIELD(render_preview_path, "renderPreviewPath", Defaulted),
    VANTOREL_FIELD(render_thumbnail_path, "renderThumbnailPath", Defaulted),
    VANTOREL_FIELD(blend_path, "blendPath", Defaulted),
    VANTOREL_FIELD(metadata_path, "metadataPath", Defaulted),
    VANTOREL_FIELD(asset_directory, "assetDirectory", Defaulted),
    VANTOREL_FIELD(datablock, "datablock", Defaulted),
    VANTOREL_FIELD(blender_version, "blenderVersion", Defaulted),
    VANTOREL_FIELD(favorite, "favorite", Defaulted),
    VANTOREL_FIELD(import_mode, "importMode", Defaulted),
    VANTOREL_FIELD(import_status, "importStatus", Defaulted),
    VANTOREL_FIELD(import_issue, "importIssue", Defaulted),
    VANTOREL_FIELD(origin_path, "originPath", Defaulted),
    VANTOREL_FIELD(dcc_compatible, "dccCompatible", Defaulted),
    VANTOREL_FIELD(material_x_path, "materialXPath", Defaulted))

VANTOREL_RECORD_TABLE(LocalResourceFileStore,
    VANTOREL_FIELD(files, "files", Required))

VANTOREL_RECORD_TABLE(LocalResourceSection,
    VANTOREL_FIELD(id, "id", Required),
    VANTOREL_FIELD(name, "name", Required),
    VANTOREL_FIELD(renderer, "renderer", Defaulted))

VANTOREL_RECORD_TABLE(LocalResourceCategoryStore,
    VANTOREL_FIELD(sections, "sections", Defaulted),
    VANTOREL_FIELD(categories, "categories", Required),
    VANTOREL_FIELD(subcategories, "subcategories", Defaulted),
    VANTOREL_FIELD(initialized_subcategory_orders, "initializedSubcategoryOrders", Defaulted),
    VANTOREL_FIELD(retired_default_material_subcategory_scopes, "retiredDefaultMaterialSubcategoryScopes",
                   Defaulted))

VANTOREL_RECORD_TABLE(LocalResourceQuery,
    VANTOREL_FIELD(section, "section", Defaulted, WriteNever),
    VANTOREL_FIELD(category, "category", Defaulted, WriteNever),
    VANTOREL_FIELD(subcategory, "subcategory", Defaulted, WriteNever),
    VANTOREL_FIELD(query, "query", Defaulted, WriteNever),
    VANTOREL_FIELD(sort, "sort", Defaulted, WriteNever),
    VANTOREL_FIELD(direction, "direction", Defaulted, WriteNever),
    VANTOREL_FIELD(offset, "offset", Defaulted, WriteNever),
    VANTOREL_FIELD(limit, "limit", Defaulted, WriteNever),
    VANTOREL_FIELD(files_only, "filesOnly", Defaulted, WriteNever),
    VANTOREL_FIELD(queueable_only, "queueableOnly", Defaulted, WriteNever),
    VANTOREL_FIELD(renderer, "renderer", Defaulted, WriteNever),
    VANTOREL_FIELD(untagged_only, "untaggedOnly", Defaulted, WriteNever),
    VANTOREL_FIELD(favorite_only, "favoriteOnly", Defaulted, WriteNever),
    VANTOREL_FIELD(missing_preview_only, "missingPreviewOnly", Defaulted, WriteNever))

VANTOREL_RECORD_TABLE(LocalResourceQueryPage,
    VANTOREL_FIELD(items, "items", NotRead),
    VANTOREL_FIELD(total, "total", NotRead),
    VANTOREL_FIELD(unfiltered_total, "unfilteredTotal", NotRead),
    VANTOREL_FIELD(category_counts, "categoryCounts", NotRead),
    VANTOREL_FIELD(subcategory_counts, "subcategoryCounts", NotRead))

VANTOREL_RECORD_TABLE(LocalResourceSnapshot,
    VANTOREL_FIELD(sections, "sections", NotRead),
    VANTOREL_FIELD(files, "files", NotRead),
    VANTOREL_FIELD(categories, "categories", NotRead),
    VANTOREL_FIELD(subcategories, "subcategories", NotRead))

VANTOREL_RECORD_TABLE(LocalResourceMoveUndoItem,
    VANTOREL_FIELD(resource_id, "resourceId", Required),
    VANTOREL_FIELD(category, "category", Required),
    VANTOREL_FIELD(subcategory, "subcategory", Required),
    VANTOREL_FIELD(section, "section", Required),
    VANTOREL_FIELD(kind, "kind", Defaulted),
    VANTOREL_FIELD(original_file_path, "originalFilePath", Defaulted))

VANTOREL_RECORD_TABLE(LocalResourceMoveOutcome,
    VANTOREL_FIELD(snapshot, "snapshot", NotRead),
    VANTOREL_FIELD(undo_items, "undoItems", NotRead))

VANTOREL_RECORD_TABLE(LocalResourcePerformanceSample,
    VANTOREL_FIELD(operation, "operation", NotRead),
    VANTOREL_FIELD(duration_ms, "durationMs", NotRead),
    VANTOREL_FIELD(item_count, "itemCount", NotRead),
    VANTOREL_FIELD(total_count, "totalCount", NotRead),
    VANTOREL_FIELD(sampled_at, "sampledAt", NotRead))

VANTOREL_RECORD_TABLE(LocalResourcePerformanceMetrics,
    VANTOREL_FIELD(samples, "samples", NotRead))

VANTOREL_RECORD_TABLE(LocalResourceQueryDiagnostics,
    VANTOREL_FIELD(query_plan, "queryPlan", NotRead),
    VANTOREL_FIELD(recent_samples, "recentSamples", NotRead))

VANTOREL_RECORD_TABLE(LocalResourceUnlinkResult,
    VANTOREL_FIELD(removed_count, "removedCount", NotRead),
    VANTOREL_FIELD(failed_count, "failedCount", NotRead),
    VANTOREL_FIELD(errors, "errors", NotRead))

VANTOREL_RECORD_TABLE(LocalResourceSubcategoryDeleteInfo,
    VANTOREL_FIELD(has_contents, "hasContents", NotRead))

VANTOREL_RECORD_TABLE(DccPartitionCacheClearResult,
    VANTOREL_FIELD(workspaces, "workspaces", NotRead))

VANTOREL_RECORD_TABLE(ManagerRootCandidate,
    VANTOREL_FIELD(label, "label", NotRead),
    VANTOREL_FIELD(path, "path", NotRead))

VANTOREL_RECORD_TABLE(ClientAuthenticationRefreshResult,
    VANTOREL_FIELD(outcome, "outcome", NotRead))

VANTOREL_RECORD_TABLE(UpdateDownloadResult,
    VANTOREL_FIELD(file_path, "filePath", NotRead))

std::string serialize_local_resource_file(const LocalResourceFile& file) { return json::to_compact(file); }

nlohmann::json local_resource_file_to_value(const LocalResourceFile& file) { return json::to_value(file); }

std::string serialize_local_resource_file_store_pretty(const LocalResourceFileStore& store) {
    return json::to_pretty(store);
}

std::string serialize_local_resource_category_store_pretty(const LocalResourceCategoryStore& store) {
    return json::to_pretty(store);
}

std::uint64_t duration_ms(std::uint64_t seconds, std::uint32_t subsecond_nanos) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t millis = subsecond_nanos / 1'000'000u;
    if (seconds > max / 1000u) return max;
    const std::uint64_t whole = seconds * 1000u;
    if (whole > max - millis) return max;
    return whole + millis;
}

std::uint64_t duration_ms(std::chrono::nanoseconds elapsed) {
    if (elapsed.count() <= 0) return 0;
    const auto count = static_cast<std::uint64_t>(elapsed.count());
    return duration_ms(count / 1'000'000'000u, static_cast<std::uint32_t>(count % 1'000'000'000u));
}

}  // namespace vantorel
