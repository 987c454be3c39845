// The check and completion of a library resource's asset command before it goes to Blender:
// the datablock kind from the library record, the text limits, the one local file Blender is to
// open (canonical, links followed) and the path policy naming that file and its folder.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "records/blender_records.hpp"
#include "records/library_records.hpp"

namespace vantorel::dcc {

struct PreparedBridgeAsset {
    BridgeAssetCommand command;
    BridgePathPolicy path_policy;
};

// The library record of a resource id, or a message (which preparation does not report).
using BridgeResourceLookup = std::function<std::expected<LocalResourceFile, std::string>(std::string_view)>;

// The library fills this at start-up with its record look-up; without it no record is found.
void set_bridge_resource_lookup(BridgeResourceLookup lookup);

// The completed command and its path policy, or the message of the first failing check. Reads
// the record through `lookup` and the file system; writes nothing.
std::expected<PreparedBridgeAsset, std::string> prepare_bridge_asset_command(const BridgeAssetCommand& command,
                                                                            const BridgeResourceLookup& lookup);

// The same with the look-up the library installed.
std::expected<PreparedBridgeAsset, std::string> prepare_bridge_asset_command(const BridgeAssetCommand& command);

}  // namespace vantorel::dcc
