// Records of the ComfyUI, command-line tool and plug-in commands: tool task requests, online
// ComfyUI download items with their dependencies, workflow input overrides, installed plug-ins
// (also the elements of `installed.json`) and the small results of the download and install
// commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/json_codec.hpp"

namespace vantorel {

// The `request` argument of a command-line tool task (read only). Which fields a tool needs is
// the command's business; the record takes any texts.
struct CliToolRequest {
    std::string tool_id;
    std::string url;
    std::string output_dir;
    std::string quality;
    std::string media_path;
    std::string model_path;
    std::string output_format;
    std::string typ_path;
    std::string language;
    std::optional<std::uint32_t> limit;  // none or 0: no limit
    bool only_new = false;
};
VANTOREL_RECORD(CliToolRequest);

// One model or file that a workflow needs. The record takes any texts; trimming, lower-casing
// and address checks belong to the normalisation of dependency entries.
struct ComfyUiDependencyManifestEntry {
    std::string name;
    std::string kind;
    std::string artifact_url;
    std::string source_page_url;
    std::string target_directory;
    std::string file_name;
    std::string sha256;
};
VANTOREL_RECORD(ComfyUiDependencyManifestEntry);

// One item of an online ComfyUI download batch (read only).
struct ComfyUiOnlineDownloadRequest {
    std::string id;
    std::string title;
    std::string category;
    std::string url;
    std::optional<std::string> inline_content;
    std::optional<std::string> sha256;
    std::optional<std::string> file_name;
    std::optional<std::string> file_type;
    std::vector<ComfyUiDependencyManifestEntry> dependencies;
};
VANTOREL_RECORD(ComfyUiOnlineDownloadRequest);

// One input override of a workflow run (read only). `value` is any JSON value, null included.
struct ComfyUiWorkflowInputOverride {
    std::string node_id;
    std::string input_name;
    nlohmann::json value;
};
VANTOREL_RECORD(ComfyUiWorkflowInputOverride);

// One installed DCC plug-in or add-on. `source` is kept as read; filling an empty source is the
// job of the code that loads the installed list.
struct InstalledPlugin {
    std::string plugin_id;
    std::string slug;
    std::string name;
    std::string version_id;
    std::string version;
    std::string platform;
    std::string blender_version;
    std::string extension_id;
    std::string install_directory;
    std::string checksum;
    std::uint64_t installed_at = 0;
    bool local_only = false;
    std::string source;
};
VANTOREL_RECORD(InstalledPlugin);

struct PluginInstallOutcome {
    std::string kind;  // "installed" or "external"
    std::optional<std::string> external_url;
    std::optional<InstalledPlugin> installed;
};
VANTOREL_RECORD(PluginInstallOutcome);

struct DccPackageDownloadOutcome {
    std::string kind;  // "saved" or "external"
    std::optional<std::string> file_path;
    std::optional<std::string> external_url;
    std::uint64_t bytes = 0;
};
VANTOREL_RECORD(DccPackageDownloadOutcome);

struct MaxInstallation {
    std::string version;
    std::string executable;
    bool operator==(const MaxInstallation&) const = default;
};
VANTOREL_RECORD(MaxInstallation);

struct BlenderInstallation {
    std::string version;
    std::string executable;
    std::string extensions_directory;
};
VANTOREL_RECORD(BlenderInstallation);

struct BlenderReleaseDownload {
    std::string version;
    std::string branch;
    std::string url;
};
VANTOREL_RECORD(BlenderReleaseDownload);

struct BlenderInstallOutcome {
    std::string version;
    std::string installer_path;
};
VANTOREL_RECORD(BlenderInstallOutcome);

}  // namespace vantorel
