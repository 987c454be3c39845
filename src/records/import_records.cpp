#include "records/import_records.hpp"

namespace vantorel {

VANTOREL_RECORD_TABLE(LocalImportRequest,
    VANTOREL_FIELD(blender_asset, "blenderAsset", Optional, WriteNever),
    VANTOREL_FIELD(path, "path", Required, WriteNever),
    VANTOREL_FIELD(title, "title", Required, WriteNever),
    VANTOREL_FIELD(category, "category", Required, WriteNever),
    VANTOREL_FIELD(section, "section", Defaulted, WriteNever),
    VANTOREL_FIELD(subcategory, "subcategory", Required, WriteNever),
    VANTOREL_FIELD(asset_type, "assetType", Required, WriteNever),
    VANTOREL_FIELD(file_size, "fileSize", Optional, WriteNever),
    VANTOREL_FIELD(import_mode, "importMode", Required, WriteNever),
    VANTOREL_FIELD(datablock, "datablock", Required, WriteNever))

VANTOREL_RECORD_TABLE(ResourceTaskContext,
    VANTOREL_FIELD(root_directory, "rootDirectory", Required, WriteNever),
    VANTOREL_FIELD(workspace, "workspace", Required, WriteNever))

VANTOREL_RECORD_TABLE(LocalImportAnalysisItem,
    VANTOREL_FIELD(blender_asset, "blenderAsset", NotRead),
    VANTOREL_FIELD(path, "path", NotRead),
    VANTOREL_FIELD(title, "title", NotRead),
    VANTOREL_FIELD(category, "category", NotRead),
    VANTOREL_FIELD(section, "section", NotRead),
    VANTOREL_FIELD(subcategory, "subcategory", NotRead),
    VANTOREL_FIELD(asset_type, "assetType", NotRead),
    VANTOREL_FIELD(file_type, "fileType", NotRead),
    VANTOREL_FIELD(file_size, "fileSize", NotRead),
    VANTOREL_FIELD(is_directory, "isDirectory", NotRead),
    VANTOREL_FIELD(supported, "supported", NotRead),
    VANTOREL_FIELD(import_status, "importStatus", NotRead),
    VANTOREL_FIELD(import_issue, "importIssue", NotRead))

VANTOREL_RECORD_TABLE(LocalImportProgress,
    VANTOREL_FIELD(id, "id", NotRead),
    VANTOREL_FIELD(phase, "phase", NotRead),
    VANTOREL_FIELD(current, "current", NotRead),
    VANTOREL_FIELD(total, "total", NotRead),
    VANTOREL_FIELD(percent, "percent", NotRead),
    VANTOREL_FIELD(completed, "completed", NotRead),
    VANTOREL_FIELD(failed, "failed", NotRead),
    VANTOREL_FIELD(title, "title", NotRead),
    VANTOREL_FIELD(message, "message", NotRead))

VANTOREL_RECORD_TABLE(LocalImportResult,
    VANTOREL_FIELD(resources, "resources", NotRead),
    VANTOREL_FIELD(plugins, "plugins", NotRead),
    VANTOREL_FIELD(errors, "errors", NotRead),
    VANTOREL_FIELD(background_preview_resource_ids, "backgroundPreviewResourceIds", NotRead))

VANTOREL_RECORD_TABLE(MaterialDccConvertedEvent,
    VANTOREL_FIELD(workspace, "workspace", NotRead),
    VANTOREL_FIELD(resource_id, "resourceId", NotRead))

VANTOREL_RECORD_TABLE(ModelArchiveConversionResult,
    VANTOREL_FIELD(converted_count, "convertedCount", NotRead),
    VANTOREL_FIELD(linked_source_preserved_count, "linkedSourcePreservedCount", NotRead),
    VANTOREL_FIELD(skipped_count, "skippedCount", NotRead),
    VANTOREL_FIELD(errors, "errors", NotRead))

VANTOREL_RECORD_TABLE(MaxMaterialRulePackCacheResult,
    VANTOREL_FIELD(updated, "updated", NotRead),
    VANTOREL_FIELD(version, "version", NotRead),
    VANTOREL_FIELD(path, "path", NotRead))

}  // namespace vantorel
