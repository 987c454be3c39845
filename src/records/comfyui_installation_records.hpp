// Records of the configured ComfyUI installation: the settings file `comfyui.json`, the
// installation as detected from it, and the status of its local server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/json_codec.hpp"

namespace vantorel {

// The whole content of `comfyui.json`. Reading needs all three members (each once); members with
// other names are ignored, and the array of the three values in this order reads too.
struct ComfyUiSettings {
    std::uint8_t version = 1;  // written as 1; its value is not checked when read
    std::string root_directory;
    std::uint16_t port = 0;
};
VANTOREL_RECORD(ComfyUiSettings);

// The texts of `ComfyUiInstallation::python_kind`: where the installation's Python comes from.
struct ComfyUiPythonKind {
    static constexpr std::string_view portable = "portable";                       // python_embeded of the portable build
    static constexpr std::string_view virtual_environment = "virtualEnvironment";  // a .venv or venv of the installation
    static constexpr std::string_view system_path = "systemPath";                  // found through PATH
    static constexpr std::string_view unavailable = "unavailable";                 // none found
};

// The configured installation. When `valid` is false there is no Python (`python_kind`
// unavailable) and `issue` says why; when valid, `issue` is set exactly when it is not runnable.
struct ComfyUiInstallation {
    std::string configured_root;  // the folder as configured (as stored in comfyui.json)
    std::string comfyui_root;     // the folder that holds main.py
    std::string main_py;
    std::optional<std::string> python_executable;
    std::string python_kind = std::string(ComfyUiPythonKind::unavailable);  // a ComfyUiPythonKind text
    bool portable = false;
    bool valid = false;
    bool runnable = false;
    std::uint16_t port = 0;
    std::string url;  // "http://127.0.0.1:<port>"
    std::optional<std::string> issue;
};
VANTOREL_RECORD(ComfyUiInstallation);

// The texts of `ComfyUiStatus::phase`.
struct ComfyUiPhase {
    static constexpr std::string_view unconfigured = "unconfigured";
    static constexpr std::string_view invalid = "invalid";
    static constexpr std::string_view stopped = "stopped";
    static constexpr std::string_view starting = "starting";
    static constexpr std::string_view running = "running";
};

// The situation of the configured ComfyUI server as the front end shows it.
struct ComfyUiStatus {
    std::string phase;  // a ComfyUiPhase text
    bool configured = false;
    bool valid = false;
    bool running = false;
    bool runnable = false;
    bool managed_process = false;
    bool api_available = false;
    bool port_available = false;
    std::string root_directory;
    std::string launch_executable;
    std::string url;
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::uint32_t> pid;
    std::string message;
    std::optional<std::string> error;
};
VANTOREL_RECORD(ComfyUiStatus);

}  // namespace vantorel
