// The bridge integrity manifest ("vantorel-bridge-integrity.json") that every bridge deployment
// folder receives: its two builders, the comparison of a stored manifest with a fresh one, and
// the digests that earlier program versions shipped for their bridge files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantorel::update {

// (relative path with forward slashes, bytes deployed)
using BridgeFileBytes = std::pair<std::string, std::string>;

// The manifest texts: members in ascending byte order, two-space indent, no final line break.
std::string build_blender_bridge_integrity_manifest(const std::vector<BridgeFileBytes>& files);
std::string build_max_bridge_integrity_manifest(const std::vector<BridgeFileBytes>& files);

// True when the folder's manifest names the same bridge (or neither names one) and lists the same
// paths with the same digests (case folded); schema and versions are not compared.
bool bridge_integrity_manifest_matches(const std::filesystem::path& folder, std::string_view expected_text);

// The digest an earlier program version shipped for one bridge file.
struct KnownBridgeDigests {
    std::string_view bridge;
    std::string_view path;
    std::vector<std::string_view> versions;
    std::string_view sha256;
};
const std::vector<KnownBridgeDigests>& known_bridge_digests();

// True when every entry of a stored manifest written by `desktop_version` carries the digest
// that version shipped for that file, and the file in the deployment `folder` still has it.
bool is_known_bridge_file_digest(const nlohmann::json::array_t& entries, std::string_view desktop_version,
                                 std::string_view bridge, const std::filesystem::path& folder);

}  // namespace vantorel::update
