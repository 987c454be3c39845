#include "app/shell_commands.hpp"

#include <sys/stat.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "commands/command_registry.hpp"
#include "platform/unicode_text.hpp"
#include "platform/url.hpp"
#include "system/shell_open.hpp"

namespace vantorel::app {

namespace {

enum class PathKind { Missing, Folder, Other };

PathKind kind_of(const std::string& path) {
    struct stat info {};
    if (path.empty() || path.find('\0') != std::string::npos || ::stat(path.c_str(), &info) != 0)
        return PathKind::Missing;
    return S_ISDIR(info.st_mode) ? PathKind::Folder : PathKind::Other;
}

std::filesystem::path absolute_or_same(const std::filesystem::path& path) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    return ec ? path : absolute;
}

}  // namespace

std::expected<void, std::string> open_file_path(std::string_view path, const platform::DesktopLauncher& launcher) {
    return system::open_path_in_shell(path, launcher);
}

bool reveal_in_explorer_worker(const std::filesystem::path& path, const platform::DesktopLauncher& launcher) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return false;
    return launcher.show_item_selected(absolute_or_same(path));
}

std::expected<void, std::string> reveal_file_path(std::string_view path, const platform::DesktopLauncher& launcher) {
    const std::string trimmed(platform::trim_unicode(path));
    switch (kind_of(trimmed)) {
        case PathKind::Missing:
            return std::unexpected("文件不存在或已被移动");
        case PathKind::Folder:
            return system::open_path_in_shell(trimmed, launcher);
        case PathKind::Other:
            break;
    }

    // The request runs on a thread of its own, which this call waits for; a failure escaping it
    // counts as a refused request.
    const std::filesystem::path file = absolute_or_same(trimmed);
    std::optional<bool> shown;
    std::thread worker([&] {
        try {
            shown = reveal_in_explorer_worker(file, launcher);
        } catch (...) {
            shown.reset();
        }
    });
    worker.join();
    if (shown.value_or(false)) return {};

    fmt::print(stderr, "[Vantorel shell] the file manager could not show {} selected; its folder is opened instead\n",
               file.string());
    auto started = launcher.start_open(file.parent_path().string());
    if (!started) return std::unexpected("无法在资源管理器中定位文件：" + started.error());
    return {};
}

std::expected<void, std::string> open_external(std::string_view url, const platform::DesktopLauncher& launcher) {
    const auto parsed = platform::parse_url(platform::trim_unicode(url));
    if (!parsed) return std::unexpected("浏览器链接无效");
    if (parsed->scheme != "http" && parsed->scheme != "https") return std::unexpected("只能打开 HTTP 或 HTTPS 地址");
    auto opened = launcher.open(parsed->href());
    if (!opened) return std::unexpected(fmt::format("打开默认浏览器失败，错误码：{}", opened.error()));
    return {};
}

void register_shell_commands(commands::CommandRegistry& registry, std::shared_ptr<const platform::DesktopLauncher> launcher) {
    registry.sync("open_file_path", {"path"}, commands::sync_on_pool,
                  [launcher](std::string path) -> commands::Result<> { return open_file_path(path, *launcher); });
    registry.sync("reveal_file_path", {"path"}, commands::sync_on_pool,
                  [launcher](std::string path) -> commands::Result<> { return reveal_file_path(path, *launcher); });
    registry.sync("open_external", {"url"}, commands::sync_on_pool, [launcher](std::string url) -> commands::Result<> {
        return open_external(url, *launcher);
    });
}

}  // namespace vantorel::app
