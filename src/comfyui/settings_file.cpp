#include "comfyui/settings_file.hpp"

#include <system_error>

#include <fmt/format.h>

#include "base/file_io.hpp"
#include "base/json_files.hpp"
#include "comfyui/installation.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::comfyui {

std::expected<ComfyUiInstallation, std::string> save_comfyui_root(const std::filesystem::path& settings_path,
                                                                  std::string_view root_directory,
                                                                  std::optional<std::uint16_t> port) {
    std::string_view root = platform::trim_unicode(root_directory);
    while (!root.empty() && root.front() == '"') root.remove_prefix(1);
    while (!root.empty() && root.back() == '"') root.remove_suffix(1);
    // Only quotes and white space is no choice; white space inside the quotes of a real choice stays.
    if (platform::trim_unicode(root).empty()) return std::unexpected(std::string("请选择 ComfyUI 根目录。"));

    const std::uint16_t chosen_port = port.value_or(default_comfyui_port);
    if (chosen_port < lowest_comfyui_port) return std::unexpected(comfyui_port_range_message());

    auto installation = detect_comfyui_installation(root, chosen_port);
    if (!installation) return std::unexpected(std::move(installation.error()));
    if (!installation->valid)
        return std::unexpected(installation->issue.value_or(std::string("不是有效的 ComfyUI 安装目录。")));

    if (const auto folder = settings_path.parent_path(); !folder.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) return std::unexpected(fmt::format("无法创建 ComfyUI 配置目录：{}", base::error_text(ec)));
    }
    // Replaced in one rename: every ComfyUI command and the workflow probe read this file, and a
    // torn one would fail them all until a root is chosen again.
    const ComfyUiSettings settings{1, installation->configured_root, chosen_port};
    if (auto written = base::write_pretty_json_file(settings_path, settings); !written)
        return std::unexpected(fmt::format("无法保存 ComfyUI 配置：{}", written.error()));
    return std::move(*installation);
}

}  // namespace vantorel::comfyui
