#include "dcc/max_bridge_install.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/data_root_pointer.hpp"
#include "base/file_operations.hpp"
#include "base/folder_layout.hpp"
#include "base/max_tools_macro.hpp"
#include "dcc/max_bridge_deployment.hpp"
#include "dcc/max_bridge_status.hpp"
#include "platform/process_table.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::dcc {
namespace {

namespace fs = std::filesystem;

std::string trimmed(std::string_view text) { return std::string(platform::trim_unicode(text)); }

void pause_between_checks() {
    if (const auto* hooks = max_bridge_command_hooks(); hooks && hooks->sleep) return hooks->sleep(max_close_wait_step);
    std::this_thread::sleep_for(max_close_wait_step);
}

// The files a removal deletes from one startup folder, in order.
std::vector<fs::path> bridge_removal_paths(const fs::path& folder) {
    return {folder / "VantorelMaxBridge.mse",
            folder / "VantorelMaxBridge.ms",
            folder / "VantorelMaterialConversionRules.mse",
            folder / "VantorelMaterialConversionRules.ms",
            folder / "VantorelMaterialCore.dll",
            folder / "VantorelMaterialCoreNative.dll",
            folder / "VantorelMaxBridge.version",
            folder / "vantorel-bridge-integrity.json",
            base::max_tools_macro_path(folder)};
}

}  // namespace

std::expected<void, std::string> install_max_bridge_for_version(const std::string& version) {
    // The first command of a new profile may be this one: the settings folder does not exist yet.
    if (auto made = base::ensure_dir_created(base::manager_config_dir()); !made) return std::unexpected(made.error());
    if (auto recorded = base::record_data_root_pointer(base::manager_root_directory()); !recorded) return recorded;
    const MaxStartupDirs dirs = detect_max_bridge_startup_dirs();
    const auto& folders = max_version_folders(dirs, version);
    if (folders.empty()) return std::unexpected(fmt::format("没有找到 3ds Max {} 的用户脚本目录，请先启动一次 3ds Max。", version));
    std::vector<std::string> failures;
    bool any_succeeded = false;
    for (const auto& folder : folders) {
        if (auto deployed = deploy_max_bridge_components(folder); deployed) any_succeeded = true;
        else failures.push_back(fmt::format("{}：{}", folder.string(), deployed.error()));
    }
    if (any_succeeded) return {};
    return std::unexpected(fmt::format("无法安装 3ds Max {} Bridge：{}", version, fmt::join(failures, "；")));
}

std::expected<std::vector<std::string>, std::string> validate_requested_max_versions(const std::vector<std::string>& versions) {
    const MaxStartupDirs dirs = detect_max_bridge_startup_dirs();
    std::vector<std::string> cleaned;
    for (const auto& requested : versions)
        if (auto version = trimmed(requested); !version.empty()) cleaned.push_back(std::move(version));
    std::ranges::sort(cleaned);
    cleaned.erase(std::ranges::unique(cleaned).begin(), cleaned.end());
    if (cleaned.empty()) return std::unexpected(std::string("请至少选择一个 3ds Max 版本。"));
    for (const auto& version : cleaned)
        if (!dirs.contains(version)) return std::unexpected(fmt::format("没有找到 3ds Max {} 的用户脚本目录。", version));
    return cleaned;
}

std::expected<std::vector<MaxBridgeStatus>, std::string> install_max_bridges(const std::vector<std::string>& versions) {
    if (max_is_running()) return std::unexpected(std::string(max_still_running_message));
    const auto cleaned = validate_requested_max_versions(versions);
    if (!cleaned) return std::unexpected(cleaned.error());
    std::vector<MaxBridgeStatus> statuses;
    for (const auto& version : *cleaned) {
        if (auto installed = install_max_bridge_for_version(version); !installed) return std::unexpected(installed.error());
        statuses.push_back(max_bridge_status_now(version, false));
    }
    std::ranges::sort(statuses, std::greater<>(), &MaxBridgeStatus::version);
    return statuses;
}

std::expected<void, std::string> request_max_windows_close() {
    if (const auto* hooks = max_bridge_command_hooks(); hooks && hooks->request_close) return hooks->request_close();
    return platform::request_close_by_image_name(max_process_name);
}

void wait_for_max_to_end() {
    for (int round = 0; round < max_close_wait_rounds; ++round) {
        if (!max_is_running()) return;
        pause_between_checks();
    }
}

std::expected<MaxBridgeStatus, std::string> install_vantorel_max_bridge(const std::string& requested) {
    const std::string version = trimmed(requested);
    if (version.empty()) return std::unexpected(std::string("请选择 3ds Max 版本。"));
    const bool running = max_is_running();
    MaxBridgeStatus status = max_bridge_status_now(version, running);
    if (status.installed && status.integrity_ok && !status.update_available) return status;
    if (running && status.installed)
        return std::unexpected(std::string("3ds Max 正在运行。请保存场景并关闭 Max，然后重试安装。"));
    if (auto installed = install_max_bridge_for_version(version); !installed) return std::unexpected(installed.error());
    return max_bridge_status_now(version, max_is_running());
}

std::expected<std::vector<MaxBridgeStatus>, std::string> retry_max_bridge_updates(const std::vector<std::string>& versions) {
    return install_max_bridges(versions);
}

std::expected<std::vector<MaxBridgeStatus>, std::string> close_max_and_install_bridge(const std::vector<std::string>& versions) {
    const auto cleaned = validate_requested_max_versions(versions);
    if (!cleaned) return std::unexpected(cleaned.error());
    if (max_is_running()) {
        if (auto asked = request_max_windows_close(); !asked) return std::unexpected(asked.error());
        wait_for_max_to_end();
    }
    return install_max_bridges(*cleaned);
}

std::expected<MaxBridgeStatus, std::string> sync_connected_max_bridge(const std::string& requested) {
    const std::string version = trimmed(requested);
    if (version.empty()) return std::unexpected(std::string("没有识别到正在运行的 3ds Max 版本。"));
    const bool running = max_is_running();
    if (!max_bridge_status_now(version, running).installed)
        return std::unexpected(fmt::format("3ds Max {} 尚未安装 Vantorel Manager。", version));
    const auto updated = update_outdated_max_bridge(version, detect_max_bridge_startup_dirs());
    if (!updated) return std::unexpected(updated.error());
    MaxBridgeStatus status = max_bridge_status_now(version, running);
    status.updated = *updated;
    return status;
}

std::expected<MaxBridgeStatus, std::string> uninstall_vantorel_max_bridge(const std::string& requested) {
    const std::string version = trimmed(requested);
    if (version.empty()) return std::unexpected(std::string("请选择 3ds Max 版本。"));
    if (max_is_running()) return std::unexpected(std::string("3ds Max 正在运行。请先保存并关闭 Max，再卸载 Bridge插件。"));
    const MaxStartupDirs dirs = detect_max_bridge_startup_dirs();
    const auto& folders = max_version_folders(dirs, version);
    if (folders.empty()) return std::unexpected(fmt::format("没有找到 3ds Max {} 的 Bridge安装目录。", version));
    std::vector<std::string> entries;
    bool deleted_any = false;
    for (const auto& folder : folders) {
        std::vector<std::string> failures;
        for (const auto& path : bridge_removal_paths(folder)) {
            if (auto removed = remove_file_if_present(path); !removed) failures.push_back(removed.error());
            else deleted_any = deleted_any || *removed;
        }
        if (!failures.empty()) entries.push_back(fmt::format("{}", fmt::join(failures, "；")));
    }
    if (!entries.empty())
        return std::unexpected(fmt::format("卸载 3ds Max {} Bridge插件失败：{}", version, fmt::join(entries, "；")));
    if (!deleted_any) return std::unexpected(fmt::format("3ds Max {} 未找到可卸载的 Vantorel Bridge文件。", version));
    return collect_max_bridge_statuses(version, false, dirs);
}

}  // namespace vantorel::dcc
