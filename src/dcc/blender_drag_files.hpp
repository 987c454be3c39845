// The signed drag files of Blender drags: one small ".vantorel" file per dragged asset with the
// same asset and path policy as an import_asset request, signed with this run's bridge session
// token so that the bridge add-on can check where the file came from and how old it is.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "records/blender_records.hpp"

namespace vantorel::dcc {

inline constexpr std::uint64_t blender_drag_file_lifetime_seconds = 600;
inline constexpr std::string_view blender_drag_file_source = "vantorel_workspace";
inline constexpr int blender_drag_file_version = 2;

// HMAC-SHA-256 (RFC 2104) of `data` keyed with `key`, as 64 lower-case hexadecimal digits.
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

// "<name>-<ns>.vantorel": name = trimmed resource id, else trimmed title, made safe for file
// names and cut to 48 characters.
std::string blender_drag_file_name(const BridgeAssetCommand& command, std::uint64_t nanoseconds);

// Writes the drag file of one asset into <workspace temp>/outbound-drag/blender and answers its
// canonical path, or the message of the first failing step.
std::expected<std::filesystem::path, std::string> write_blender_drag_signature(const BridgeAssetCommand& command);

// The drag files of the assets in order; the first message ends the work (files written for
// earlier assets stay).
std::expected<std::vector<std::filesystem::path>, std::string> write_blender_drag_signatures(
    const std::vector<BridgeAssetCommand>& commands);

}  // namespace vantorel::dcc
