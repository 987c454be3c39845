// Opening an existing file or folder with the program the desktop associates with it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/desktop_launcher.hpp"

namespace vantorel::system {

// Trims Unicode white space around the path; "文件不存在或已被移动" when nothing exists there
// (links are followed); otherwise opens it and answers success, or "打开文件失败，错误码：" with
// the system's error number when the opener could not be started (it is not waited for).
std::expected<void, std::string> open_path_in_shell(std::string_view path, const platform::DesktopLauncher& launcher);

// The same with the desktop's own opener.
std::expected<void, std::string> open_path_in_shell(std::string_view path);

}  // namespace vantorel::system
