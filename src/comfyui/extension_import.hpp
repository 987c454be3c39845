// Installing a tool extension from a package the user downloaded by hand, as the extension page
// asks for it: the package and the install location are picked, then the installer runs on the
// blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "extensions/package_install_result.hpp"

namespace vantorel::commands {
class CommandRegistry;
}

namespace vantorel::comfyui {

inline constexpr std::string_view install_location_title = "选择安装位置";
inline constexpr std::string_view import_unfinished_message = "导入未完成，请重试。";

using ExtensionPackageInstaller = std::function<std::expected<extensions::ExtensionPackageInstallResult, std::string>(
    std::string_view extension_id, const std::filesystem::path& package, std::string_view chosen_location)>;

// import_extension_package: the trimmed id must not be empty ("扩展信息异常，请重新打开该页面。");
// ComfyUI is refused while the server this program started runs ("ComfyUI 正在运行，请先停止后再
// 安装。"), before any picker; then the package picker and the folder picker (either cancelled:
// null), then `installer` on the blocking pool, whose answer is the command's. An installer that
// throws is reported on standard error and answered "导入未完成，请重试。".
void register_extension_import_command(commands::CommandRegistry& registry, ExtensionPackageInstaller installer);

}  // namespace vantorel::comfyui
