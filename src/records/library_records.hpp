// Records of the resource library: the resource record and its Blender asset entry, the legacy
// index and category files, and the records the library commands exchange with the front end
// (queries, pages, snapshots, move undo items, timing samples and small results).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "records/json_codec.hpp"

namespace vantorel {

// One asset inside a .blend library file, as the asset-library scan job reports it.
struct BlenderLibraryAsset {
    std::string name;
    std::string kind;  // as the scan names it, e.g. "collections" or "objects"
    std::string catalog;
    std::string catalog_id;
    std::vector<std::string> tags;
    std::string preview;
    std::vector<std::string> dependencies;

    bool operator==(const BlenderLibraryAsset&) const = default;
};
VANTOREL_RECORD(BlenderLibraryAsset);

// One resource of the local library. Stored as the `data_json` column of `resource_files`, sent
// to the front end, and kept in the legacy `resource-files.json`.
struct LocalResourceFile {
    std::optional<BlenderLibraryAsset> blender_asset;
    std::string section;
    std::string resource_id;
    std::string slug;
    std::string title;
    std::string category;
    std::string subcategory;
    std::string file_type;
    std::uint64_t file_size = 0;
    std::string file_path;
    std::string source_url;
    std::uint64_t downloaded_at = 0;
    std::uint64_t created_at = 0;
    std::string asset_type;
    std::string renderer;
    std::vector<std::string> tags;
    std::string preview_path;
    std::string thumbnail_path;
    std::string render_preview_path;
    std::string render_thumbnail_path;
    std::string blend_path;
    std::string metadata_path;
    std::string asset_directory;
    std::string datablock;
    std::string blender_version;
    bool favorite = false;
    std::string import_mode;    // "managed" or "link"
    std::string import_status;  // "ready" or "pending"
    std::string import_issue;
    std::string origin_path;
    bool dcc_compatible = false;
    std::string material_x_path;

    bool operator==(const LocalResourceFile&) const = default;
};
VANTOREL_RECORD(LocalResourceFile);

// The content of the legacy `resource-files.json`.
struct LocalResourceFileStore {
    std::vector<LocalResourceFile> files;
};
VANTOREL_RECORD(LocalResourceFileStore);

// One custom section of a category.
struct LocalResourceSection {
    std::string id;
    std::string name;
    std::string renderer;
};
VANTOREL_RECORD(LocalResourceSection);

// The content of `resource-categories.json`. Map keys and set members are kept (and written) in
// ascending byte order; the lists inside the maps keep their order.
struct LocalResourceCategoryStore {
    std::map<std::string, std::vector<LocalResourceSection>> sections;
    std::vector<std::string> categories;
    std::map<std::string, std::vector<std::string>> subcategories;
    std::set<std::string> initialized_subcategory_orders;
    std::set<std::string> retired_default_material_subcategory_scopes;
};
VANTOREL_RECORD(LocalResourceCategoryStore);

// Compact text: the `data_json` column and every command result that carries resources.
std::string serialize_local_resource_file(const LocalResourceFile& file);
// An in-memory JSON value (its object keys in ascending byte order).
nlohmann::json local_resource_file_to_value(const LocalResourceFile& file);
// `resource-files.json`, indented by two spaces, no final line break.
std::string serialize_local_resource_file_store_pretty(const LocalResourceFileStore& store);
// `resource-categories.json`, indented by two spaces, no final line break.
std::string serialize_local_resource_category_store_pretty(const LocalResourceCategoryStore& store);

// ---------------------------------------------------------------------------------------------
// Queries, pages, snapshots and move records.

// The filter and paging argument of the library queries (read only). Clamping `limit` to a page
// size is the query's work, not the record's.
struct LocalResourceQuery {
    std::string section;
    std::string category;
    std::string subcategory;
    std::string query;
    std::string sort;
    std::string direction;
    std::uint64_t offset = 0;
    std::uint64_t limit = 36;
    bool files_only = false;
    bool queueable_only = false;
    std::string renderer;
    bool untagged_only = false;
    bool favorite_only = false;
    bool missing_preview_only = false;
};
VANTOREL_RECORD(LocalResourceQuery);

struct LocalResourceQueryPage {
    std::vector<LocalResourceFile> items;
    std::uint64_t total = 0;
    std::uint64_t unfiltered_total = 0;
    std::map<std::string, std::uint64_t> category_counts;
    std::map<std::string, std::map<std::string, std::uint64_t>> subcategory_counts;
};
VANTOREL_RECORD(LocalResourceQueryPage);

struct LocalResourceSnapshot {
    std::map<std::string, std::vector<LocalResourceSection>> sections;
    std::vector<LocalResourceFile> files;
    std::vector<std::string> categories;
    std::map<std::string, std::vector<std::string>> subcategories;
};
VANTOREL_RECORD(LocalResourceSnapshot);

// Where a resource was before a move or an adoption; written and read back to undo it.
struct LocalResourceMoveUndoItem {
    std::string resource_id;
    std::string category;
    std::string subcategory;
    std::string section;
    std::string kind;  // how the file was brought over: "move", "copy", "cut", …
    std::string original_file_path;
    bool operator==(const LocalResourceMoveUndoItem&) const = default;
};
VANTOREL_RECORD(LocalResourceMoveUndoItem);

struct LocalResourceMoveOutcome {
    LocalResourceSnapshot snapshot;
    std::vector<LocalResourceMoveUndoItem> undo_items;
};
VANTOREL_RECORD(LocalResourceMoveOutcome);

struct LocalResourcePerformanceSample {
    std::string operation;
    std::uint64_t duration_ms = 0;
    std::uint64_t item_count = 0;
    std::uint64_t total_count = 0;
    std::uint64_t sampled_at = 0;
};
VANTOREL_RECORD(LocalResourcePerformanceSample);

struct LocalResourcePerformanceMetrics {
    std::vector<LocalResourcePerformanceSample> samples;
};
VANTOREL_RECORD(LocalResourcePerformanceMetrics);

struct LocalResourceQueryDiagnostics {
    std::vector<std::string> query_plan;
    std::vector<LocalResourcePerformanceSample> recent_samples;
};
VANTOREL_RECORD(LocalResourceQueryDiagnostics);

struct LocalResourceUnlinkResult {
    std::uint64_t removed_count = 0;
    std::uint64_t failed_count = 0;
    std::vector<std::string> errors;
};
VANTOREL_RECORD(LocalResourceUnlinkResult);

struct LocalResourceSubcategoryDeleteInfo {
    bool has_contents = false;
};
VANTOREL_RECORD(LocalResourceSubcategoryDeleteInfo);

struct DccPartitionCacheClearResult {
    std::vector<std::string> workspaces;
};
VANTOREL_RECORD(DccPartitionCacheClearResult);

struct ManagerRootCandidate {
    std::string label;
    std::string path;

    bool operator==(const ManagerRootCandidate&) const = default;
};
VANTOREL_RECORD(ManagerRootCandidate);

struct ClientAuthenticationRefreshResult {
    std::string outcome;  // "refreshed", "rejected" or "temporarily-unavailable"
};
VANTOREL_RECORD(ClientAuthenticationRefreshResult);

struct UpdateDownloadResult {
    std::string file_path;
};
VANTOREL_RECORD(UpdateDownloadResult);

// Elapsed time in whole milliseconds: seconds × 1000 plus the whole milliseconds of the
// sub-second part, saturating at the largest 64-bit value.
std::uint64_t duration_ms(std::uint64_t seconds, std::uint32_t subsecond_nanos);
// The same for a measured duration; a negative duration counts as zero.
std::uint64_t duration_ms(std::chrono::nanoseconds elapsed);

}  // namespace vantorel
