// The fixed places of a ComfyUI installation's Python, of that Python's site-packages folder and
// of the official workflow template packages inside it, and the opening of ComfyUI's folders to
// the asset protocol so that outputs, inputs and template covers can be previewed.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/shell.hpp"
#include "records/comfyui_installation_records.hpp"

namespace vantorel::comfyui {

// The official template media packages, in the order they are searched.
inline constexpr std::array<std::string_view, 5> template_media_packages{
    "comfyui_workflow_templates_media_api",   "comfyui_workflow_templates_media_video",
    "comfyui_workflow_templates_media_image", "comfyui_workflow_templates_media_other",
    "comfyui_workflow_templates_media_assets_01"};

// The candidate filter: the candidate's `path_compare_key` goes into `seen`; the candidate is
// kept only when the key was not there before and it is an existing regular file. A path seen
// before is dropped even when it exists.
std::optional<std::filesystem::path> keep_first_existing_file(std::unordered_set<std::string>& seen,
                                                              const std::filesystem::path& candidate);

// An executable regular file (links followed) that the system can start: an ELF image or a
// script with an interpreter line.
bool is_runnable_program(const std::filesystem::path& path);

// For each folder in order: .venv/bin/python, .venv/bin/python3, venv/bin/python,
// venv/bin/python3 (on Windows .venv/Scripts/python.exe, venv/Scripts/python.exe, then the two
// bin/python); the first that keep_first_existing_file keeps and, off Windows, that
// is_runnable_program accepts.
std::optional<std::filesystem::path> collect_venv_python_candidates(const std::vector<std::filesystem::path>& folders,
                                                                    std::unordered_set<std::string>& seen);

// For each folder in order: python_embeded/bin/python3, python_embedded/bin/python3 (on Windows
// python_embeded/python.exe, python_embedded/python.exe); the first kept as above.
std::optional<std::filesystem::path> collect_portable_python_candidates(
    const std::vector<std::filesystem::path>& folders, std::unordered_set<std::string>& seen);

// The python.exe of a Windows portable build in one of the folders (python_embeded, then
// python_embedded), which cannot run here; none when there is none.
std::optional<std::filesystem::path> find_windows_portable_python(const std::vector<std::filesystem::path>& folders);

// The site-packages folder of the installation's Python: from the folder holding the Python
// (one more step up when that folder is Scripts or bin, in any letter case), Lib/site-packages,
// then lib/site-packages, whichever is a folder first. None without a Python or such a folder.
std::optional<std::filesystem::path> find_python_site_packages(const ComfyUiInstallation& installation);

// The site-packages folders of a Linux virtual environment of the installation's Python
// (lib/python<version>/site-packages below the folder found as above), in name order.
std::vector<std::filesystem::path> versioned_python_site_packages(const ComfyUiInstallation& installation);

// For each Python folder name in order:
// <base>/<name>/Lib/site-packages/comfyui_workflow_templates_json/templates/<file name>.
// Nothing is tested for existence.
std::vector<std::filesystem::path> official_template_workflow_paths(const std::filesystem::path& base_folder,
                                                                    const std::vector<std::string>& python_folder_names,
                                                                    std::string_view file_name);

// The cover of a template workflow: "<stem>-1.webp" (the stem trimmed of white space) in the
// templates folder of the first media package that has it. None for a blank stem.
std::optional<std::filesystem::path> find_template_cover_image(const ComfyUiInstallation& installation,
                                                               std::string_view workflow_stem);

// Allows output, temp and input of `comfyuiRoot` with everything below them, then the templates
// folder of every media package without its sub-folders. Missing folders are passed over. Fails
// with "无法授权 ComfyUI <name> 目录预览：<cause>" or "无法授权 ComfyUI 官方工作流封面目录预览：<cause>".
std::expected<void, std::string> allow_comfyui_preview_folders(platform::AppHandle& app,
                                                               const ComfyUiInstallation& installation);

}  // namespace vantorel::comfyui
