// The 3ds Max bridge file set: where each file goes in a startup-scripts folder, its deployment,
// the tests of whether a deployed copy is current and official, the checks of deployed bridge
// files that the 3ds Max and Blender bridges share, and the update of outdated official copies.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "dcc/max_installations.hpp"
#include "update/bridge_integrity.hpp"
#include "update/check_detail.hpp"

namespace vantorel::dcc {

inline constexpr std::string_view max_bridge_version = "1.9.66";

// One file of the 3ds Max bridge: its path in the integrity manifest and its embedded bytes.
struct MaxBridgeFile {
    std::string_view relative_path;
    std::string_view bytes;
};

// The six files in deployment and manifest order: bridge script, conversion rules, managed and
// native material core, version file, tools macro.
const std::vector<MaxBridgeFile>& max_bridge_file_set();

// Where a file of the set goes for the startup folder.
std::filesystem::path max_bridge_file_target(const std::filesystem::path& startup_folder, std::string_view relative_path);

// VantorelMaxBridge.mse when it is a file, else the legacy VantorelMaxBridge.ms, else none.
std::optional<std::filesystem::path> find_max_bridge_script(const std::filesystem::path& startup_folder);

// The version file's trimmed text, else the version on the script's marker line, else "".
std::string read_max_bridge_version(const std::filesystem::path& startup_folder);

// True when every file of the set holds the embedded bytes, the version is this bridge's, the
// manifest is current and no legacy script is left.
bool max_bridge_deployment_is_current(const std::filesystem::path& startup_folder);

// True when the folder's manifest names the 3ds Max bridge and lists the set's digests.
bool max_bridge_manifest_is_current(const std::filesystem::path& startup_folder);

// Writes the set (and this release's signed origin pair) into the folder, retires the legacy
// scripts into the backup area and writes the integrity manifest; the first error's text.
std::expected<void, std::string> deploy_max_bridge_components(const std::filesystem::path& startup_folder);

// One state record per expected file of the bridge ("blender" or "3ds-max"), official outdated
// copies marked "needsUpdate"; for 3ds Max the legacy scripts found are appended.
std::vector<CheckDetail> check_bridge_file_set(const std::filesystem::path& folder, std::string_view bridge,
                                               std::string_view component_label);

// True when every record of `check_bridge_file_set` is "verified" or "needsUpdate".
bool bridge_files_all_verified(const std::filesystem::path& folder, std::string_view bridge);

// True when the folder's manifest lists exactly the bridge's files with digests an earlier
// release shipped, and the deployed files still have them.
bool verify_deployed_bridge_files(const std::filesystem::path& folder, std::string_view bridge);

// Redeploys the official, outdated copies of the version's startup folders: true when one was
// updated, false when none needed it, or the message naming every failure.
std::expected<bool, std::string> update_outdated_max_bridge(const std::string& version, const MaxStartupDirs& dirs);

// Deletes the path when it is a file: whether it deleted, or "删除 <path> 失败：<cause>".
std::expected<bool, std::string> remove_file_if_present(const std::filesystem::path& path);

// The Blender bridge's two files (relative path, bytes) that `check_bridge_file_set` expects:
// the embedded add-on scripts unless a test puts other bytes in their place.
using BlenderBridgeFileSource = std::function<std::vector<update::BridgeFileBytes>()>;
void set_blender_bridge_file_source(BlenderBridgeFileSource source);

// Test seams: `deploy_error` may fail a deployment into a folder before it starts; `remove_error`
// may fail a file deletion with an error number.
struct MaxBridgeDeploymentHooks {
    std::function<std::optional<std::string>(const std::filesystem::path&)> deploy_error;
    std::function<int(const std::filesystem::path&)> remove_error;
};

class ScopedMaxBridgeDeploymentHooks {
public:
    explicit ScopedMaxBridgeDeploymentHooks(MaxBridgeDeploymentHooks hooks);
    ~ScopedMaxBridgeDeploymentHooks();
    ScopedMaxBridgeDeploymentHooks(const ScopedMaxBridgeDeploymentHooks&) = delete;
    ScopedMaxBridgeDeploymentHooks& operator=(const ScopedMaxBridgeDeploymentHooks&) = delete;

private:
    MaxBridgeDeploymentHooks hooks_;
    const MaxBridgeDeploymentHooks* previous_;
};

}  // namespace vantorel::dcc
