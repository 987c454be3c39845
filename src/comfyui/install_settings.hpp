// The settings of installing ComfyUI on Linux from its source archive into a Python virtual
// environment: the system Python that makes the environment, the PyTorch build of each
// graphics-card flavour with its package index, the time limit of every step and the free space
// an install needs. Not edited by the user; tests point them at their own programs and servers.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comfyui/portable_release.hpp"

namespace vantorel::comfyui {

// The package indexes of the PyTorch builds.
struct PytorchPackageIndexes {
    std::string cuda128 = "https://download.pytorch.org/whl/cu128";
    std::string cuda126 = "https://download.pytorch.org/whl/cu126";
    std::string rocm = "https://download.pytorch.org/whl/rocm6.3";
    std::string xpu = "https://download.pytorch.org/whl/xpu";
    std::string cpu = "https://download.pytorch.org/whl/cpu";
};

// How the install commands put ComfyUI in place: the official Windows portable package (its 7z
// and embedded Python), or the source archive run from a virtual environment, which is what a
// Linux build does.
enum class ComfyUiInstallRoute { WindowsPortable, LinuxSource };

#if defined(_WIN32)
inline constexpr ComfyUiInstallRoute native_install_route = ComfyUiInstallRoute::WindowsPortable;
#else
inline constexpr ComfyUiInstallRoute native_install_route = ComfyUiInstallRoute::LinuxSource;
#endif

struct ComfyUiInstallSettings {
    ComfyUiInstallRoute route = native_install_route;
    // The Python that creates the environment (never looked up in PATH): Debian's, with its venv
    // module from the python3-venv package.
    std::filesystem::path system_python = "/usr/bin/python3";
    PytorchPackageIndexes pytorch_indexes;
    // The index of ComfyUI's own requirements; empty: pip's default.
    std::string requirements_index;
    std::chrono::milliseconds python_check_time_limit{60'000};
    std::chrono::milliseconds venv_time_limit{600'000};             // 10 minutes
    std::chrono::milliseconds pytorch_time_limit{5'400'000};        // 90 minutes: the wheels are gigabytes
    std::chrono::milliseconds requirements_time_limit{1'800'000};   // 30 minutes
    std::chrono::milliseconds custom_node_pip_time_limit{1'800'000};  // 30 minutes
    // The free space the location must offer before anything is downloaded: the source, the
    // environment and a PyTorch build with its download.
    std::uint64_t minimum_free_bytes = 12ULL * 1024 * 1024 * 1024;
    // The free bytes at a path; statvfs when empty (tests fake a full disk).
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space;
    // Tests only: a program run in place of "<environment Python> -m pip", with the same
    // arguments after it ("install", ...).
    std::optional<std::filesystem::path> pip_program_for_test;
};

std::shared_ptr<const ComfyUiInstallSettings> comfyui_install_settings();

// Replaces the settings for its lifetime (tests).
class ScopedComfyUiInstallSettings {
public:
    explicit ScopedComfyUiInstallSettings(ComfyUiInstallSettings settings);
    ~ScopedComfyUiInstallSettings();
    ScopedComfyUiInstallSettings(const ScopedComfyUiInstallSettings&) = delete;
    ScopedComfyUiInstallSettings& operator=(const ScopedComfyUiInstallSettings&) = delete;

private:
    std::shared_ptr<const ComfyUiInstallSettings> previous_;
};

// The PyTorch build a flavour installs.
struct PytorchFlavour {
    ComfyUiPortableVariant variant;
    std::string_view label;                   // shown in the progress, e.g. "CUDA 12.8"
    std::vector<std::string_view> packages;   // what pip installs
    std::string index;                        // the package index address (from the settings)
};

// The one table of flavours: nvidia CUDA 12.8, nvidiaCu126 CUDA 12.6, amd ROCm, intel XPU, cpu.
PytorchFlavour pytorch_flavour(ComfyUiPortableVariant variant, const ComfyUiInstallSettings& settings);

}  // namespace vantorel::comfyui
