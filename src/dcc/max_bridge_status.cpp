#include "dcc/max_bridge_status.hpp"

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <limits>

#include "base/file_io.hpp"
#include "base/folder_layout.hpp"
#include "base/process_query.hpp"
#include "dcc/max_bridge_deployment.hpp"
#include "platform/unicode_text.hpp"
#include "records/json_codec.hpp"

namespace vantorel::dcc {
namespace {

namespace fs = std::filesystem;

std::atomic<const MaxBridgeCommandHooks*> active_hooks{nullptr};

// The integrity rule for one folder: current, else the manifest of an earlier release, else every
// file verified, tested in this order.
bool folder_passes_integrity(const fs::path& folder) {
    return max_bridge_deployment_is_current(folder) || verify_deployed_bridge_files(folder, "3ds-max") ||
           bridge_files_all_verified(folder, "3ds-max");
}

std::uint64_t unix_seconds_now() {
    if (const auto* hooks = active_hooks.load(); hooks && hooks->unix_seconds) return hooks->unix_seconds();
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

bool max_is_running() {
    if (const auto* hooks = active_hooks.load(); hooks && hooks->max_running) return hooks->max_running();
    return base::is_process_running_by_name(max_process_name);
}

MaxStartupDirs detect_max_bridge_startup_dirs() {
    if (const auto* hooks = active_hooks.load(); hooks && hooks->detect_startup_dirs) return hooks->detect_startup_dirs();
    return detect_max_startup_dirs();
}

const std::vector<fs::path>& max_version_folders(const MaxStartupDirs& dirs, const std::string& version) {
    static const std::vector<fs::path> no_folders;
    const auto found = dirs.find(version);
    return found == dirs.end() ? no_folders : found->second;
}

MaxBridgeStatus collect_max_bridge_statuses(const std::string& version, bool max_running, const MaxStartupDirs& dirs) {
    const auto& folders = max_version_folders(dirs, version);

    std::vector<fs::path> script_folders;
    for (const auto& folder : folders)
        if (find_max_bridge_script(folder)) script_folders.push_back(folder);

    MaxBridgeStatus status;
    status.version = version;
    status.installed = !script_folders.empty();
    status.integrity_ok = status.installed && std::ranges::all_of(script_folders, folder_passes_integrity);
    status.update_available = std::ranges::any_of(script_folders, [](const fs::path& folder) {
        return !max_bridge_deployment_is_current(folder);
    });
    if (!script_folders.empty()) status.bridge_version = read_max_bridge_version(script_folders.front());
    if (!folders.empty()) {
        status.install_directory = folders.front().string();
        status.integrity_manifest_path = (folders.front() / "vantorel-bridge-integrity.json").string();
    }
    status.bundled_version = std::string(max_bridge_version);
    status.max_running = max_running;
    status.requires_max_close = status.update_available && max_running;
    return status;
}

MaxBridgeStatus max_bridge_status_now(const std::string& version, bool max_running) {
    return collect_max_bridge_statuses(version, max_running, detect_max_bridge_startup_dirs());
}

std::vector<MaxBridgeStatus> list_max_bridge_statuses() {
    const bool running = max_is_running();
    const MaxStartupDirs dirs = detect_max_bridge_startup_dirs();
    std::vector<std::string> versions;
    for (const auto& entry : dirs) versions.push_back(entry.first);
    std::ranges::sort(versions, std::greater<>());

    std::vector<MaxBridgeStatus> statuses;
    for (const auto& version : versions) {
        MaxBridgeStatus status = collect_max_bridge_statuses(version, running, dirs);
        if (!running && status.update_available) {
            const auto updated = update_outdated_max_bridge(version, dirs);
            status = collect_max_bridge_statuses(version, running, dirs);
            if (updated) status.updated = *updated;
            else status.update_error = updated.error();
        }
        statuses.push_back(std::move(status));
    }
    return statuses;
}

fs::path max_live_status_path() {
    return base::workspace_dir(base::manager_root_directory(), "max") / "bridge" / "status.json";
}

std::optional<MaxBridgeRuntimeStatus> read_live_max_bridge_status(bool max_running) {
    if (!max_running) return std::nullopt;
    const auto text = base::read_file_bytes(max_live_status_path());
    if (!text || !platform::is_valid_utf8(*text)) return std::nullopt;
    auto status = json::from_text<MaxBridgeRuntimeStatus>(*text);
    if (!status || !status->running || status->updated_at == 0) return std::nullopt;
    const std::uint64_t now = unix_seconds_now();
    const std::uint64_t age = now > status->updated_at ? now - status->updated_at : 0;
    if (age >= max_live_status_limit_seconds) return std::nullopt;
    if (status->process_id == 0 || status->process_id > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max()))
        return std::nullopt;
    if (!base::is_process_running_with_name(static_cast<pid_t>(status->process_id), max_process_name)) return std::nullopt;
    return std::move(*status);
}

ScopedMaxBridgeCommandHooks::ScopedMaxBridgeCommandHooks(MaxBridgeCommandHooks hooks)
    : hooks_(std::move(hooks)), previous_(active_hooks.exchange(&hooks_)) {}

ScopedMaxBridgeCommandHooks::~ScopedMaxBridgeCommandHooks() { active_hooks.store(previous_); }

const MaxBridgeCommandHooks* max_bridge_command_hooks() { return active_hooks.load(); }

}  // namespace vantorel::dcc
