// Which window a native picker belongs to, and the folder picker over the shell, for every
// subsystem that asks the user for a folder.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.hpp"

namespace vantorel::base {

// The window a picker belongs to: the program's focused window, else "main".
std::string foreground_window_label(const platform::AppHandle& app);

// Shows the folder picker over the owner window with the title and blocks the calling thread
// until it closes: the chosen folder, none when the user cancelled, or
// "无法读取所选文件夹路径。" when the choice has no file-system path.
std::expected<std::optional<std::string>, std::string> browse_for_folder(platform::AppHandle& app,
                                                                         std::string_view owner,
                                                                         std::string_view title);

}  // namespace vantorel::base
