// Records of the Blender asset library and of the asset descriptors sent to the Blender bridge
// and carried by native drags: the scan of a .blend library file, the history of one
// reorganisation of Blender assets and its result, the bridge asset command and the rectangle a
// native drag starts from.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "records/json_codec.hpp"
#include "records/library_records.hpp"

namespace vantorel {

// The assets of one .blend library file: the scan job's result and the scan cache file.
struct BlenderLibraryScan {
    std::string version;
    std::vector<BlenderLibraryAsset> assets;
};
VANTOREL_RECORD(BlenderLibraryScan);

// One reorganisation of Blender assets into new .blend files, kept so that it can be listed and
// undone. `id` names the history file; the record does not check it.
struct BlenderLibraryHistory {
    std::string id;
    std::vector<LocalResourceFile> original;
    std::vector<LocalResourceFile> updated;
    std::vector<std::string> outputs;
    std::vector<std::pair<std::string, std::string>> recycled;  // [path it had, path it was moved to]
    bool committed = false;
    bool undone = false;
    std::uint64_t created_at = 0;
    std::vector<std::pair<std::string, std::string>> source_stamps;  // [path, "size:mtime-ns"]
};
VANTOREL_RECORD(BlenderLibraryHistory);

struct BlenderAssetReorganizationResult {
    std::string id;
    std::uint64_t changed_count = 0;
    std::vector<std::string> output_paths;
    std::vector<std::string> notices;
};
VANTOREL_RECORD(BlenderAssetReorganizationResult);

// One library resource for the Blender bridge to import, or carried into Blender by a drag.
struct BridgeAssetCommand {
    std::string datablock_kind;  // "collection" or "object"; left out of the value when empty
    std::string resource_id;
    std::string title;
    std::string category;
    std::string file_type;
    std::string asset_type;
    std::string file_path;
    std::string blend_path;
    std::string metadata_path;
    std::string asset_directory;
    std::string datablock;
    std::string material_x_path;
};
VANTOREL_RECORD(BridgeAssetCommand);

// What Blender may read for a prepared asset command: the canonical file and the folder holding it.
struct BridgePathPolicy {
    std::string primary_file;
    std::string allowed_root;
};
VANTOREL_RECORD(BridgePathPolicy);

// The rectangle of the page element a native drag starts from, in logical page pixels.
struct OutboundDragSourceBounds {
    double left = 0.0;
    double top = 0.0;
    double right = 0.0;
    double bottom = 0.0;
};
VANTOREL_RECORD(OutboundDragSourceBounds);

// The scan cache file: compact text.
std::string serialize_blender_library_scan(const BlenderLibraryScan& scan);
// A history file: compact text.
std::string serialize_blender_library_history(const BlenderLibraryHistory& history);
// The `asset` member of a bridge command or drag payload: a JSON value (keys in byte order) that
// holds `datablockKind` only when it is not empty.
nlohmann::json bridge_asset_command_to_value(const BridgeAssetCommand& command);

}  // namespace vantorel
