// Records of the import of local files into the library and of the conversions around it: the
// item and context arguments of the import, the analysis item, the progress and conversion event
// payloads, and the results of the import, the archive conversion and the rule-pack cache.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/comfyui_records.hpp"
#include "records/json_codec.hpp"
#include "records/library_records.hpp"

namespace vantorel {

// One element of the `items` argument of the import (read only).
struct LocalImportRequest {
    std::optional<BlenderLibraryAsset> blender_asset;
    std::string path;
    std::string title;
    std::string category;
    std::string section;
    std::string subcategory;
    std::string asset_type;
    std::optional<std::uint64_t> file_size;
    std::string import_mode;  // "copy", "move" or "link", compared after trimming
    std::string datablock;
};
VANTOREL_RECORD(LocalImportRequest);

// The library the import items were chosen for (read only).
struct ResourceTaskContext {
    std::string root_directory;
    std::string workspace;
};
VANTOREL_RECORD(ResourceTaskContext);

// One proposal of the import analysis.
struct LocalImportAnalysisItem {
    std::optional<BlenderLibraryAsset> blender_asset;
    std::string path;
    std::string title;
    std::string category;
    std::string section;
    std::string subcategory;
    std::string asset_type;
    std::string file_type;
    std::uint64_t file_size = 0;
    bool is_directory = false;
    bool supported = false;
    std::string import_status;  // "ready" or "pending"
    std::string import_issue;
};
VANTOREL_RECORD(LocalImportAnalysisItem);

// The payload of `local-import-progress`.
struct LocalImportProgress {
    std::string id;
    std::string phase;  // "indexing", "saving", "syncing", "authorizing" or "complete"
    std::uint64_t current = 0;
    std::uint64_t total = 0;
    std::uint8_t percent = 0;
    std::uint64_t completed = 0;
    std::uint64_t failed = 0;
    std::string title;
    std::string message;
};
VANTOREL_RECORD(LocalImportProgress);

struct LocalImportResult {
    std::vector<LocalResourceFile> resources;
    std::vector<InstalledPlugin> plugins;
    std::vector<std::string> errors;
    std::vector<std::string> background_preview_resource_ids;
};
VANTOREL_RECORD(LocalImportResult);

// The payload of `local-material-dcc-converted`.
struct MaterialDccConvertedEvent {
    std::string workspace;
    std::string resource_id;
};
VANTOREL_RECORD(MaterialDccConvertedEvent);

struct ModelArchiveConversionResult {
    std::uint64_t converted_count = 0;
    std::uint64_t linked_source_preserved_count = 0;
    std::uint64_t skipped_count = 0;
    std::vector<std::string> errors;
};
VANTOREL_RECORD(ModelArchiveConversionResult);

struct MaxMaterialRulePackCacheResult {
    bool updated = false;
    std::string version;
    std::string path;
};
VANTOREL_RECORD(MaxMaterialRulePackCacheResult);

}  // namespace vantorel
