#include "extensions/tool_extensions.hpp"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "base/window_pickers.hpp"
#include "commands/command_registry.hpp"
#include "extensions/extension_catalog.hpp"
#include "extensions/extension_processes.hpp"
#include "extensions/install_receipts.hpp"
#include "extensions/linux_programs.hpp"
#include "extensions/program_files.hpp"
#include "extensions/tool_processes.hpp"
#include "platform/process_launch.hpp"

namespace vantorel::extensions {

VANTOREL_RECORD_TABLE(ExtensionModelState,
                      VANTOREL_FIELD(name, "name", Required),
                      VANTOREL_FIELD(label, "label", Required),
                      VANTOREL_FIELD(bytes, "bytes", Required),
                      VANTOREL_FIELD(download_page_url, "downloadPageUrl", Required),
                      VANTOREL_FIELD(present, "present", Required))

VANTOREL_RECORD_TABLE(ToolExtensionState,
                      VANTOREL_FIELD(id, "id", Required),
                      VANTOREL_FIELD(name, "name", Required),
                      VANTOREL_FIELD(installed, "installed", Required),
                      VANTOREL_FIELD(install_root, "installRoot", Required),
                      VANTOREL_FIELD(version, "version", Required),
                      VANTOREL_FIELD(launch_available, "launchAvailable", Required),
                      VANTOREL_FIELD(cli, "cli", Required),
                      VANTOREL_FIELD(requires_dotnet_desktop, "requiresDotnetDesktop", Required),
                      VANTOREL_FIELD(models, "models", Required),
                      VANTOREL_FIELD(web_ui_url, "webUiUrl", Required),
                      VANTOREL_FIELD(running, "running", Required))

namespace fs = std::filesystem;

namespace {

// The spec's `launch`, trimmed, with "\" read as "/".
std::string launch_text(const ExtensionPackageSpec& spec) {
    std::string text(base::trim_unicode_whitespace(spec.launch));
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

bool is_file(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

bool is_running(const std::string& id) {
    auto map = tool_extension_processes().lock();
    if (!map) return false;
    const auto found = (*map)->find(id);
    return found != (*map)->end() && found->second.alive();
}

// The id's record taken out of the map; none when there was none. The lock is released before
// the caller ends anything.
std::expected<std::optional<platform::TrackedProcess>, std::string> take_recorded_process(const std::string& id) {
    auto map = tool_extension_processes().lock();
    if (!map) return std::unexpected(std::string(process_map_unavailable_message));
    auto node = (*map)->extract(id);
    if (node.empty()) return std::optional<platform::TrackedProcess>{};
    return std::optional<platform::TrackedProcess>(std::move(node.mapped()));
}

// A process that is no longer recorded is still this program's child: it is reaped once it ends,
// off the caller's thread.
void reap_in_background(platform::TrackedProcess process) {
    (void)start_process_thread("tool extension reaper",
                               [process = std::move(process)] { (void)platform::wait_for_exit(process); });
}

// The receipt of an installed extension, or the answer of its absence.
std::expected<ExtensionInstallReceipt, std::string> installed_receipt(std::string_view id, std::string_view absent) {
    auto receipt = read_extension_install_receipt(id);
    if (!receipt) return std::unexpected(std::move(receipt.error()));
    if (!*receipt) return std::unexpected(std::string(absent));
    return std::move(**receipt);
}

void purge_data_entry(const fs::path& root, std::string_view entry) {
    const auto status = extension_data_entry_status(root, entry);
    if (!status) return;
    std::error_code ignored;
    // A file or a link goes itself; remove_all removes links it meets, never their targets.
    if (status->type() == fs::file_type::directory) fs::remove_all(root / entry, ignored);
    else fs::remove(root / entry, ignored);
}

}  // namespace

std::expected<std::vector<ToolExtensionState>, std::string> get_tool_extension_states() {
    auto catalog = load_extension_catalog();
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    std::vector<ToolExtensionState> states;
    states.reserve(catalog->extensions.size());
    for (const auto& entry : catalog->extensions) {
        ToolExtensionState state;
        state.id = entry.id;
        state.name = entry.name;
        if (auto receipt = read_extension_install_receipt(entry.id); receipt && *receipt) {
            state.installed = true;
            state.install_root = (*receipt)->normalized_root;
            state.version = (*receipt)->version;
        }
        if (entry.install) {
            const auto& spec = *entry.install;
            const std::string launch = launch_text(spec);
            state.cli = spec.cli;
            // An entry without a Linux build never launches here, whatever its folder holds.
            state.launch_available = entry.available && !spec.cli && !state.install_root.empty() && !launch.empty() &&
                                     is_file(fs::path(state.install_root) / launch);
            state.requires_dotnet_desktop = std::string(base::trim_unicode_whitespace(spec.requires_dotnet_desktop));
            state.web_ui_url = std::string(base::trim_unicode_whitespace(spec.web_ui_url));
            for (const auto& model : spec.models) {
                const bool present =
                    !state.install_root.empty() &&
                    is_file(fs::path(state.install_root) / "models" / std::string(base::trim_unicode_whitespace(model.name)));
                state.models.push_back({model.name, model.label, model.bytes, model.download_page_url, present});
            }
        }
        state.running = is_running(entry.id);
        states.push_back(std::move(state));
    }
    return states;
}

std::expected<void, std::string> open_extension_directory(std::string_view extension_id,
                                                          const platform::DesktopLauncher& launcher) {
    const std::string id(base::trim_unicode_whitespace(extension_id));
    auto receipt = installed_receipt(id, not_installed_message);
    if (!receipt) return std::unexpected(std::move(receipt.error()));
    std::error_code error;
    if (!fs::is_directory(receipt->normalized_root, error))
        return std::unexpected(std::string("扩展安装目录已不存在。"));
    if (auto started = launcher.start_open(receipt->normalized_root); !started)
        return std::unexpected("无法打开扩展目录：" + started.error());
    return {};
}

std::expected<void, std::string> launch_tool_extension(std::string_view extension_id) {
    const std::string id(base::trim_unicode_whitespace(extension_id));
    auto installable = find_installable_catalog_entry(id);
    if (!installable) return std::unexpected(std::move(installable.error()));
    if (installable->install.cli)
        return std::unexpected(std::string("该扩展是命令行工具，请在命令行中使用，或打开安装目录。"));
    auto receipt = installed_receipt(id, not_installed_message);
    if (!receipt) return std::unexpected(std::move(receipt.error()));
    const fs::path root(receipt->normalized_root);
    const fs::path launch = root / launch_text(installable->install);
    if (!is_file(launch)) return std::unexpected(std::string("未找到启动文件，请重新安装。"));
    if (is_windows_launch_name(launch))
        return std::unexpected("无法启动扩展：" + std::string(windows_launch_message));

    platform::ProcessLaunch request = launch_of_program(launch);
    request.working_directory = root;
    auto started = platform::start_process(request);
    if (!started) return std::unexpected("无法启动扩展：" + started.error().message);

    std::optional<platform::TrackedProcess> replaced;
    if (auto map = tool_extension_processes().lock()) {
        auto& processes = **map;
        if (auto found = processes.find(id); found != processes.end()) {
            replaced = std::move(found->second);
            found->second = std::move(started->process);
        } else {
            processes.emplace(id, std::move(started->process));
        }
    } else {
        // Unrecorded, it still runs; only its exit is waited for.
        replaced = std::move(started->process);
    }
    if (replaced) reap_in_background(std::move(*replaced));
    return {};
}

std::expected<void, std::string> stop_tool_extension(std::string_view extension_id) {
    const std::string id(base::trim_unicode_whitespace(extension_id));
    if (id.empty()) return std::unexpected(std::string(invalid_extension_id_message));
    auto recorded = take_recorded_process(id);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    if (*recorded) end_process_tree_by_pid(**recorded);
    return {};
}

std::expected<void, std::string> uninstall_tool_extension(std::string_view extension_id, bool purge_data,
                                                          const std::function<void(std::chrono::milliseconds)>& pause) {
    const std::string id(base::trim_unicode_whitespace(extension_id));
    auto receipt = installed_receipt(id, "没有可卸载的扩展记录。");
    if (!receipt) return std::unexpected(std::move(receipt.error()));
    auto recorded = take_recorded_process(id);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    if (*recorded) {
        end_process_tree_by_pid(**recorded);
        pause(uninstall_settle_time);
    }

    const fs::path root(receipt->normalized_root);
    std::error_code error;
    if (fs::is_directory(root, error)) {
        for (const auto& entry : receipt->program_files) {
            if (auto removed = remove_extension_program_file(root, entry); !removed) return removed;
        }
        if (purge_data) {
            for (const auto& entry : receipt->data_directories) purge_data_entry(root, entry);
        }
        (void)prune_empty_directories(root);
        (void)::rmdir(root.c_str());  // a root still holding the user's data stays
    }
    return delete_extension_install_receipt(id);
}

std::expected<std::optional<std::string>, std::string> pick_downloaded_extension_package(platform::AppHandle& app) {
    const std::vector<platform::FileFilter> filters{
        // The Linux packages the catalogue names: archives, AppImages, gallery-dl's ".bin",
        // yt-dlp's "_linux" program and scripts.
        {"安装包", {"*.tar.xz", "*.tar.gz", "*.zip", "*.7z", "*.tar", "*.AppImage", "*.bin", "*_linux", "*.sh"}},
        {"所有文件", {"*"}},
    };
    auto picked = app.pick_files(base::foreground_window_label(app), package_picker_title, filters);
    if (!picked)
        return std::unexpected("无法打开安装包选择器（错误代码 " + std::to_string(picked.error().code) + "）。");
    if (picked->empty()) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(picked->front()));
}

ToolExtensionServices ToolExtensionServices::real() {
    return ToolExtensionServices{platform::DesktopLauncher{},
                                 [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }};
}

void register_tool_extension_commands(commands::CommandRegistry& registry,
                                      std::shared_ptr<const ToolExtensionServices> services) {
    // Parses the compiled-in document only: answered in the invoke handler itself.
    registry.sync("get_extension_catalog", {}, [] { return load_extension_catalog(); });
    // The rest read receipts, look at files and start or end processes.
    registry.sync("get_tool_extension_states", {}, commands::sync_on_pool, [] { return get_tool_extension_states(); });
    registry.sync("open_extension_directory", {"extensionId"}, commands::sync_on_pool,
                  [services](std::string extension_id) {
                      return open_extension_directory(extension_id, services->launcher);
                  });
    registry.sync("launch_tool_extension", {"extensionId"}, commands::sync_on_pool,
                  [](std::string extension_id) { return launch_tool_extension(extension_id); });
    registry.sync("stop_tool_extension", {"extensionId"}, commands::sync_on_pool,
                  [](std::string extension_id) { return stop_tool_extension(extension_id); });
    registry.sync("uninstall_tool_extension", {"extensionId", "purgeData"}, commands::sync_on_pool,
                  [services](std::string extension_id, bool purge_data) {
                      return uninstall_tool_extension(extension_id, purge_data, services->pause);
                  });
}

}  // namespace vantorel::extensions
