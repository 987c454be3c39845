#include "system/shell_open.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "platform/unicode_text.hpp"

namespace vantorel::system {

std::expected<void, std::string> open_path_in_shell(std::string_view path, const platform::DesktopLauncher& launcher) {
    const std::string trimmed(platform::trim_unicode(path));
    struct stat info {};
    const bool named = !trimmed.empty() && trimmed.find('\0') == std::string::npos;
    if (!named || ::stat(trimmed.c_str(), &info) != 0) return std::unexpected("文件不存在或已被移动");
    auto opened = launcher.open(trimmed);
    if (!opened) return std::unexpected(fmt::format("打开文件失败，错误码：{}", opened.error()));
    return {};
}

std::expected<void, std::string> open_path_in_shell(std::string_view path) {
    return open_path_in_shell(path, platform::DesktopLauncher{});
}

}  // namespace vantorel::system
