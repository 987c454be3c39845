#include "records/comfyui_installation_records.hpp"

namespace vantorel {

VANTOREL_RECORD_TABLE(ComfyUiSettings,
    VANTOREL_FIELD(version, "version", Required),
    VANTOREL_FIELD(root_directory, "rootDirectory", Required),
    VANTOREL_FIELD(port, "port", Required))

VANTOREL_RECORD_TABLE(ComfyUiInstallation,
    VANTOREL_FIELD(configured_root, "configuredRoot", Required),
    VANTOREL_FIELD(comfyui_root, "comfyuiRoot", Required),
    VANTOREL_FIELD(main_py, "mainPy", Required),
    VANTOREL_FIELD(python_executable, "pythonExecutable", Optional),
    VANTOREL_FIELD(python_kind, "pythonKind", Required),
    VANTOREL_FIELD(portable, "portable", Required),
    VANTOREL_FIELD(valid, "valid", Required),
    VANTOREL_FIELD(runnable, "runnable", Required),
    VANTOREL_FIELD(port, "port", Required),
    VANTOREL_FIELD(url, "url", Required),
    VANTOREL_FIELD(issue, "issue", Optional))

VANTOREL_RECORD_TABLE(ComfyUiStatus,
    VANTOREL_FIELD(phase, "phase", Required),
    VANTOREL_FIELD(configured, "configured", Required),
    VANTOREL_FIELD(valid, "valid", Required),
    VANTOREL_FIELD(running, "running", Required),
    VANTOREL_FIELD(runnable, "runnable", Required),
    VANTOREL_FIELD(managed_process, "managedProcess", Required),
    VANTOREL_FIELD(api_available, "apiAvailable", Required),
    VANTOREL_FIELD(port_available, "portAvailable", Required),
    VANTOREL_FIELD(root_directory, "rootDirectory", Required),
    VANTOREL_FIELD(launch_executable, "launchExecutable", Required),
    VANTOREL_FIELD(url, "url", Required),
    VANTOREL_FIELD(host, "host", Required),
    VANTOREL_FIELD(port, "port", Required),
    VANTOREL_FIELD(pid, "pid", Optional),
    VANTOREL_FIELD(message, "message", Required),
    VANTOREL_FIELD(error, "error", Optional))

}  // namespace vantorel
