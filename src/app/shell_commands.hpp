// The commands that hand a file, a folder or a web address to the desktop: open_file_path,
// reveal_file_path and open_external. Each answers null or a message.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/desktop_launcher.hpp"

namespace vantorel::commands {
class CommandRegistry;
}

namespace vantorel::app {

// open_path_in_shell of the path, its outcome unchanged.
std::expected<void, std::string> open_file_path(std::string_view path, const platform::DesktopLauncher& launcher);

// A folder is opened itself; a file is shown selected by the file manager, asked on a thread of
// its own that this call waits for. When that fails, the file's folder is opened instead (not
// waited for): success, or "无法在资源管理器中定位文件：" with the system's text.
std::expected<void, std::string> reveal_file_path(std::string_view path, const platform::DesktopLauncher& launcher);

// Opens an http or https address, in its normalised form, in the default browser.
std::expected<void, std::string> open_external(std::string_view url, const platform::DesktopLauncher& launcher);

// The body of the reveal thread: true only when the file manager was asked to show the item
// selected and accepted; false, without asking anyone, when nothing exists at the path, and false
// when the request failed or timed out.
bool reveal_in_explorer_worker(const std::filesystem::path& path, const platform::DesktopLauncher& launcher);

// Attaches the three commands, all using `launcher`.
void register_shell_commands(commands::CommandRegistry& registry, std::shared_ptr<const platform::DesktopLauncher> launcher);

}  // namespace vantorel::app
