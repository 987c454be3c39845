// The life of an installed tool extension as the extension page sees it: its live state, its
// folder opened in the file manager, the tool launched, stopped and uninstalled, and the picker
// for a package the user downloaded by hand. An extension is installed exactly while its install
// receipt exists and is valid; a launched tool is remembered in tool_extension_processes().
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop_launcher.hpp"
#include "platform/shell.hpp"
#include "records/json_codec.hpp"

namespace vantorel::commands {
class CommandRegistry;
}

namespace vantorel::extensions {

inline constexpr std::string_view not_installed_message = "该扩展尚未安装。";
inline constexpr std::string_view process_map_unavailable_message = "无法读取扩展运行状态，请重试。";
inline constexpr std::string_view package_picker_title = "选择已下载的安装包";
inline constexpr std::chrono::milliseconds uninstall_settle_time{600};

struct ExtensionModelState {
    std::string name;
    std::string label;
    std::uint64_t bytes = 0;
    std::string download_page_url;
    bool present = false;  // installed, and models/<name, trimmed> is a file
    bool operator==(const ExtensionModelState&) const = default;
};
VANTOREL_RECORD(ExtensionModelState);

struct ToolExtensionState {
    std::string id;
    std::string name;
    bool installed = false;
    std::string install_root;  // the receipt's `normalizedRoot`; empty when not installed
    std::string version;
    bool launch_available = false;
    bool cli = false;
    std::string requires_dotnet_desktop;  // trimmed
    std::vector<ExtensionModelState> models;
    std::string web_ui_url;  // trimmed
    bool running = false;    // the launched process is still alive
    bool operator==(const ToolExtensionState&) const = default;
};
VANTOREL_RECORD(ToolExtensionState);

// One state per catalogue entry, in catalogue order; the catalogue's message on failure. An
// unreadable receipt counts as none.
std::expected<std::vector<ToolExtensionState>, std::string> get_tool_extension_states();

// Opens the receipt's `normalizedRoot` with the desktop's opener, not waiting for it:
// the receipt's message, "该扩展尚未安装。", "扩展安装目录已不存在。" or "无法打开扩展目录：<cause>".
std::expected<void, std::string> open_extension_directory(std::string_view extension_id,
                                                          const platform::DesktopLauncher& launcher);

// Starts the installed tool's launch file by its full path with no arguments (a ".sh" file
// through /bin/sh with that path as its only argument), the installation folder as working
// folder, and records it under the trimmed id (replacing an earlier record). Refused for a
// command-line tool, without a receipt, without the launch file, for a Windows program, batch or
// command file ("无法启动扩展：该启动文件是 Windows 程序，…") and when the start fails
// ("无法启动扩展：<cause>").
std::expected<void, std::string> launch_tool_extension(std::string_view extension_id);

// Takes the id's record out of the map and ends that process tree (only while it is the launched
// process and alive); nothing recorded is success.
std::expected<void, std::string> stop_tool_extension(std::string_view extension_id);

// Ends a launched tool (and lets `pause` wait for the system to let go of its files), removes
// the receipt's program files in order, the data entries too with `purge_data`, the emptied
// folders and the root when empty, then the receipt.
std::expected<void, std::string> uninstall_tool_extension(
    std::string_view extension_id, bool purge_data,
    const std::function<void(std::chrono::milliseconds)>& pause);

// The single-file picker for a downloaded package over the foreground window: the chosen path,
// none when cancelled, or "无法打开安装包选择器（错误代码 <code>）。".
std::expected<std::optional<std::string>, std::string> pick_downloaded_extension_package(platform::AppHandle& app);

// What the commands use of the desktop; tests swap in a recording opener and a quick pause.
struct ToolExtensionServices {
    platform::DesktopLauncher launcher;
    std::function<void(std::chrono::milliseconds)> pause;
    static ToolExtensionServices real();
};

// get_extension_catalog and the tool-extension commands of this folder.
void register_tool_extension_commands(commands::CommandRegistry& registry,
                                      std::shared_ptr<const ToolExtensionServices> services);

}  // namespace vantorel::extensions
