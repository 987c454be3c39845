// The 3ds Max bridge state per detected version (installed, current, intact, whether 3ds Max must
// close first), the listing that brings outdated official copies up to date while 3ds Max is
// closed, and the live status file that the bridge script inside a running 3ds Max keeps fresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dcc/max_installations.hpp"
#include "records/render_records.hpp"

namespace vantorel::dcc {

// The image name whose processes count as a running 3ds Max (any version).
inline constexpr std::string_view max_process_name = "3dsmax.exe";

// A live status must have been refreshed less than this many seconds ago.
inline constexpr std::uint64_t max_live_status_limit_seconds = 13;

// The version's folder list in the map; an empty list when the version has no entry.
const std::vector<std::filesystem::path>& max_version_folders(const MaxStartupDirs& dirs, const std::string& version);

// The state of one version from the map, without changing any file.
MaxBridgeStatus collect_max_bridge_statuses(const std::string& version, bool max_running, const MaxStartupDirs& dirs);

// The same with a freshly detected startup-folder map.
MaxBridgeStatus max_bridge_status_now(const std::string& version, bool max_running);

// Every detected version, newest first (byte order); outdated official copies are redeployed while
// no 3ds Max runs, and the version's record says `updated` or carries the `updateError`.
std::vector<MaxBridgeStatus> list_max_bridge_statuses();

// <library root>/vantorel/max/bridge/status.json
std::filesystem::path max_live_status_path();

// The status that the running bridge wrote, when `max_running`, the file reads strictly, says
// running, is younger than 13 seconds (a future time counts as fresh) and names a live 3dsmax.exe.
std::optional<MaxBridgeRuntimeStatus> read_live_max_bridge_status(bool max_running);

// Whether any 3ds Max process runs now.
bool max_is_running();

// The detected startup-folder map.
MaxStartupDirs detect_max_bridge_startup_dirs();

// Test seams of the bridge status and install commands; unset members use the real services.
struct MaxBridgeCommandHooks {
    std::function<bool()> max_running;
    std::function<MaxStartupDirs()> detect_startup_dirs;
    std::function<std::uint64_t()> unix_seconds;
    std::function<std::expected<void, std::string>()> request_close;
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<std::chrono::steady_clock::time_point()> monotonic_now;
};

class ScopedMaxBridgeCommandHooks {
public:
    explicit ScopedMaxBridgeCommandHooks(MaxBridgeCommandHooks hooks);
    ~ScopedMaxBridgeCommandHooks();
    ScopedMaxBridgeCommandHooks(const ScopedMaxBridgeCommandHooks&) = delete;
    ScopedMaxBridgeCommandHooks& operator=(const ScopedMaxBridgeCommandHooks&) = delete;

private:
    MaxBridgeCommandHooks hooks_;
    const MaxBridgeCommandHooks* previous_;
};

// The active seams, or none.
const MaxBridgeCommandHooks* max_bridge_command_hooks();

}  // namespace vantorel::dcc
