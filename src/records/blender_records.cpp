#include "records/blender_records.hpp"

#include <nlohmann/json.hpp>

namespace vantorel {

VANTOREL_RECORD_TABLE(BlenderLibraryScan,
    VANTOREL_FIELD(version, "version", Required),
    VANTOREL_FIELD(assets, "assets", Required))

VANTOREL_RECORD_TABLE(BlenderLibraryHistory,
    VANTOREL_FIELD(id, "id", Required),
    VANTOREL_FIELD(original, "original", Required),
    VANTOREL_FIELD(updated, "updated", Required),
    VANTOREL_FIELD(outputs, "outputs", Required),
    VANTOREL_FIELD(recycled, "recycled", Required),
    VANTOREL_FIELD(committed, "committed", Required),
    VANTOREL_FIELD(undone, "undone", Defaulted),
    VANTOREL_FIELD(created_at, "createdAt", Required),
    VANTOREL_FIELD(source_stamps, "sourceStamps", Defaulted))

VANTOREL_RECORD_TABLE(BlenderAssetReorganizationResult,
    VANTOREL_FIELD(id, "id", NotRead),
    VANTOREL_FIELD(changed_count, "changedCount", NotRead),
    VANTOREL_FIELD(output_paths, "outputPaths", NotRead),
    VANTOREL_FIELD(notices, "notices", NotRead))

VANTOREL_RECORD_TABLE(BridgeAssetCommand,
    VANTOREL_FIELD(datablock_kind, "datablockKind", Defaulted, OmitWhenEmpty),
    VANTOREL_FIELD(resource_id, "resourceId", Defaulted),
    VANTOREL_FIELD(title, "title", Defaulted),
    VANTOREL_FIELD(category, "category", Defaulted),
    VANTOREL_FIELD(file_type, "fileType", Defaulted),
    VANTOREL_FIELD(asset_type, "assetType", Defaulted),
    VANTOREL_FIELD(file_path, "filePath", Defaulted),
    VANTOREL_FIELD(blend_path, "blendPath", Defaulted),
    VANTOREL_FIELD(metadata_path, "metadataPath", Defaulted),
    VANTOREL_FIELD(asset_directory, "assetDirectory", Defaulted),
    VANTOREL_FIELD(datablock, "datablock", Defaulted),
    VANTOREL_FIELD(material_x_path, "materialXPath", Defaulted))

VANTOREL_RECORD_TABLE(BridgePathPolicy,
    VANTOREL_FIELD(primary_file, "primaryFile", Required),
    VANTOREL_FIELD(allowed_root, "allowedRoot", Required))

VANTOREL_RECORD_TABLE(OutboundDragSourceBounds,
    VANTOREL_FIELD(left, "left", Required, WriteNever),
    VANTOREL_FIELD(top, "top", Required, WriteNever),
    VANTOREL_FIELD(right, "right", Required, WriteNever),
    VANTOREL_FIELD(bottom, "bottom", Required, WriteNever))

std::string serialize_blender_library_scan(const BlenderLibraryScan& scan) { return json::to_compact(scan); }

std::string serialize_blender_library_history(const BlenderLibraryHistory& history) {
    return json::to_compact(history);
}

nlohmann::json bridge_asset_command_to_value(const BridgeAssetCommand& command) {
    return json::to_value(command);
}

}  // namespace vantorel
