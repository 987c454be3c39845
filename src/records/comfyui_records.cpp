#include "records/comfyui_records.hpp"

namespace vantorel {

VANTOREL_RECORD_TABLE(CliToolRequest,
    VANTOREL_FIELD(tool_id, "toolId", Defaulted, WriteNever),
    VANTOREL_FIELD(url, "url", Defaulted, WriteNever),
    VANTOREL_FIELD(output_dir, "outputDir", Defaulted, WriteNever),
    VANTOREL_FIELD(quality, "quality", Defaulted, WriteNever),
    VANTOREL_FIELD(media_path, "mediaPath", Defaulted, WriteNever),
    VANTOREL_FIELD(model_path, "modelPath", Defaulted, WriteNever),
    VANTOREL_FIELD(output_format, "outputFormat", Defaulted, WriteNever),
    VANTOREL_FIELD(typ_path, "typPath", Defaulted, WriteNever),
    VANTOREL_FIELD(language, "language", Defaulted, WriteNever),
    VANTOREL_FIELD(limit, "limit", OptionalDefaulted, WriteNever),
    VANTOREL_FIELD(only_new, "onlyNew", Defaulted, WriteNever))

VANTOREL_RECORD_TABLE(ComfyUiDependencyManifestEntry,
    VANTOREL_FIELD(name, "name", Defaulted),
    VANTOREL_FIELD(kind, "kind", Defaulted),
    VANTOREL_FIELD(artifact_url, "artifactUrl", Defaulted),
    VANTOREL_FIELD(source_page_url, "sourcePageUrl", Defaulted),
    VANTOREL_FIELD(target_directory, "targetDirectory", Defaulted),
    VANTOREL_FIELD(file_name, "fileName", Defaulted),
    VANTOREL_FIELD(sha256, "sha256", Defaulted))

VANTOREL_RECORD_TABLE(ComfyUiOnlineDownloadRequest,
    VANTOREL_FIELD(id, "id", Required, WriteNever),
    VANTOREL_FIELD(title, "title", Defaulted, WriteNever),
    VANTOREL_FIELD(category, "category", Defaulted, WriteNever),
    VANTOREL_FIELD(url, "url", Defaulted, WriteNever),
    VANTOREL_FIELD(inline_content, "inlineContent", OptionalDefaulted, WriteNever),
    VANTOREL_FIELD(sha256, "sha256", OptionalDefaulted, WriteNever),
    VANTOREL_FIELD(file_name, "fileName", OptionalDefaulted, WriteNever),
    VANTOREL_FIELD(file_type, "fileType", OptionalDefaulted, WriteNever),
    VANTOREL_FIELD(dependencies, "dependencies", Defaulted, WriteNever))

VANTOREL_RECORD_TABLE(ComfyUiWorkflowInputOverride,
    VANTOREL_FIELD(node_id, "nodeId", Required, WriteNever),
    VANTOREL_FIELD(input_name, "inputName", Required, WriteNever),
    VANTOREL_FIELD(value, "value", Required, WriteNever))

VANTOREL_RECORD_TABLE(InstalledPlugin,
    VANTOREL_FIELD(plugin_id, "pluginId", Required),
    VANTOREL_FIELD(slug, "slug", Required),
    VANTOREL_FIELD(name, "name", Required),
    VANTOREL_FIELD(version_id, "versionId", Required),
    VANTOREL_FIELD(version, "version", Required),
    VANTOREL_FIELD(platform, "platform", Required),
    VANTOREL_FIELD(blender_version, "blenderVersion", Required),
    VANTOREL_FIELD(extension_id, "extensionId", Required),
    VANTOREL_FIELD(install_directory, "installDirectory", Required),
    VANTOREL_FIELD(checksum, "checksum", Required),
    VANTOREL_FIELD(installed_at, "installedAt", Required),
    VANTOREL_FIELD(local_only, "localOnly", Defaulted),
    VANTOREL_FIELD(source, "source", Defaulted))

VANTOREL_RECORD_TABLE(PluginInstallOutcome,
    VANTOREL_FIELD(kind, "kind", NotRead),
    VANTOREL_FIELD(external_url, "externalUrl", NotRead),
    VANTOREL_FIELD(installed, "installed", NotRead))

VANTOREL_RECORD_TABLE(DccPackageDownloadOutcome,
    VANTOREL_FIELD(kind, "kind", NotRead),
    VANTOREL_FIELD(file_path, "filePath", NotRead),
    VANTOREL_FIELD(external_url, "externalUrl", NotRead),
    VANTOREL_FIELD(bytes, "bytes", NotRead))

VANTOREL_RECORD_TABLE(MaxInstallation,
    VANTOREL_FIELD(version, "version", NotRead),
    VANTOREL_FIELD(executable, "executable", NotRead))

VANTOREL_RECORD_TABLE(BlenderInstallation,
    VANTOREL_FIELD(version, "version", NotRead),
    VANTOREL_FIELD(executable, "executable", NotRead),
    VANTOREL_FIELD(extensions_directory, "extensionsDirectory", NotRead))

VANTOREL_RECORD_TABLE(BlenderReleaseDownload,
    VANTOREL_FIELD(version, "version", NotRead),
    VANTOREL_FIELD(branch, "branch", NotRead),
    VANTOREL_FIELD(url, "url", NotRead))

VANTOREL_RECORD_TABLE(BlenderInstallOutcome,
    VANTOREL_FIELD(version, "version", NotRead),
    VANTOREL_FIELD(installer_path, "installerPath", NotRead))

}  // namespace vantorel
