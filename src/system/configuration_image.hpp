// Saving the configuration image the front end draws: the PNG bytes are checked, the user picks
// a file in a save picker and the bytes are written there.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.hpp"

namespace vantorel::system {

inline constexpr std::size_t smallest_configuration_image = 8;
inline constexpr std::size_t largest_configuration_image = 24 * 1024 * 1024;

// What the save picker shows: the title "保存电脑配置图片", the filter "PNG 图片 (*.png)" with
// "*.png", the extension "png" added to a name without one, a confirmation before an existing file
// is chosen and the proposed name "Vantorel-PC-Config-<yyyyMMdd-HHmmss>.png" in local time.
platform::SaveFileRequest configuration_image_save_request(std::chrono::system_clock::time_point now);

// Shows the picker over the owner window: the chosen path (trimmed), none when the user cancelled
// or chose a blank name, or the shell's failure text.
std::expected<std::optional<std::string>, std::string> ask_configuration_image_path(platform::AppHandle& app,
                                                                                   std::string_view owner);

// 8 to 25,165,824 bytes or "配置图片数据大小无效"; the eight bytes of the PNG signature first or
// "配置图片不是有效的 PNG 文件" (both before any picker shows). Then the picker: none when
// cancelled, else the file written (a new file, or the chosen one replaced in one rename) and its
// path answered; "保存配置图片失败：<cause>" when writing fails.
std::expected<std::optional<std::string>, std::string> save_system_configuration_image(
    platform::AppHandle& app, const std::vector<std::uint8_t>& png_bytes);

}  // namespace vantorel::system
