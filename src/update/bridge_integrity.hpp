// The bridge integrity manifest ("vantorel-bridge-integrity.json") that every bridge deployment
// folder receives: its two builders, the comparison of a stored manifest with a fresh one, and
// the digests that earlier program versions shipped for their bridge files.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantorel::update {

// (relative path with forward slashes, bytes deployed)
using BridgeFileBytes = std::pair<std::string, std::string>;

// One element of a manifest's "files": {"path": relative path, "sha256": lower-case digest of bytes}.
nlohmann::json bridge_manifest_file_entry(std::string_view path, std::string_view bytes);

// The manifest's "files" as path → lower-cased digest; none unless "files" is a list of objects
// with text "path" and "sha256" members and no path repeats.
std::optional<std::map<std::string, std::string>> read_manifest_file_digests(const nlohmann::json& manifest);

// Where the bridge file with this manifest path lies for the deployment folder: for "blender" the
// add-on under the folder's grandparent and the other files one level above it; for the 3ds Max
// bridge the tools macro at `max_tools_macro_path`, the startup scripts in the folder itself.
std::filesystem::path deployed_bridge_file_path(std::string_view bridge, std::string_view path,
                                                const std::filesystem::path& folder);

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
