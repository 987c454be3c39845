// Installing ComfyUI on Linux: the release's source archive (ComfyUI publishes no portable
// package for Linux) is downloaded and checked like the portable package, unpacked into the
// staging folder and moved to "<location>/ComfyUI"; a virtual environment is made there with the
// system Python, and its pip installs the PyTorch build of the chosen flavour, then ComfyUI's
// requirements. Every process runs from an argument vector, within its step's time limit, with
// a bounded output tail, and ends when the run is cancelled. A failure removes what the install
// made: the staging folder (its caller) and the target folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comfyui/download_runs.hpp"
#include "comfyui/portable_install.hpp"
#include "comfyui/portable_package.hpp"
#include "comfyui/portable_release.hpp"
#include "comfyui/runtime_state.hpp"

namespace vantorel::comfyui {

// The installed folder's name in the chosen location.
inline constexpr std::string_view source_folder_name = "ComfyUI";
inline constexpr std::string_view environment_folder_name = ".venv";
inline constexpr int minimum_python_minor = 10;  // Python 3.10

inline constexpr std::string_view environment_stage = "正在创建 Python 环境…";
inline constexpr std::string_view requirements_stage = "正在安装 ComfyUI 依赖…";

// The system Python is there, is 3.10 or newer and makes `<target>/.venv`; the messages say
// which Python is needed and how to get it.
std::expected<void, std::string> create_python_environment(const std::filesystem::path& target,
                                                           ComfyUiDownloadReporter& reporter);

// The whole Linux install into `staging` and on to `target`. `receipt_location` (the chosen
// location as picked) is given by the tool-extension install: it writes the receipt and never
// uses the mirrors. Removes `target` again when a step before the settings fails.
std::expected<ComfyUiPortableInstallResult, std::string> install_comfyui_from_source(
    ComfyUiDownloadReporter& reporter, ComfyUiPortableVariant variant, const std::filesystem::path& staging,
    const std::filesystem::path& target, ComfyUiRuntimeState& state, std::optional<std::string_view> receipt_location);

}  // namespace vantorel::comfyui
