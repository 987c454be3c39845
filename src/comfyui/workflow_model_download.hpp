// The download of the models a workflow needs into the imported ComfyUI installation: every
// model of its metadata and dependency sidecar is checked, skipped when it is already there or
// cannot be fetched safely, or downloaded into a verified file; and the command that runs it as
// a cancellable download run.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "comfyui/download_results.hpp"
#include "comfyui/download_runs.hpp"
#include "commands/command_registry.hpp"

namespace vantorel::comfyui {

inline constexpr std::string_view model_downloaded_message = "模型下载完成并已原子写入。";
inline constexpr std::string_view model_already_present_message = "模型文件已经存在，未重复下载。";

// With the installation of the settings file (required valid) and the workflow document at
// `workflow_path`: each model in list order is skipped (the metadata's error, no or a refused
// target folder, an unsafe file name, no or a refused address, an unusable target folder,
// something other than a regular file at the target, or the file already there: existing files
// are never hashed nor replaced), or requested and written with download_to_verified_file
// (failed with the step's message; the run goes on). Once the run's flag is set the run stops:
// the current and later models are not listed and `cancelled` is true.
std::expected<WorkflowDependencyDownloadResult, std::string> download_workflow_model_dependencies(
    const std::filesystem::path& settings_path, const std::filesystem::path& workflow_path,
    ComfyUiDownloadReporter& reporter);

// Registers `download_comfyui_workflow_dependencies` ("path", "runId"): the run's flag is
// registered under its id, the download runs on the blocking pool ("ComfyUI 依赖下载线程异常：
// <cause>" when it throws), and the run is unregistered afterwards; a failing unregistration is
// the answer whatever the download gave.
void register_workflow_dependency_download_command(commands::CommandRegistry& registry);

}  // namespace vantorel::comfyui
