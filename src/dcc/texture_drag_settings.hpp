// The 3ds Max bridge setting that a texture drag stores: which kind of bitmap the 3ds Max side
// makes of a dropped texture ("standard" or "renderer"), in the bridge's settings.ini.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vantorel::dcc {

// <library root>/vantorel/max/bridge/settings.ini
std::filesystem::path max_bridge_settings_path();

// The settings text with the textureDragBitmap line set to "standard" (for a preference that is
// exactly "standard" once trimmed) or "renderer": the first line with that key (trimmed, ASCII
// case ignored) is replaced, later ones dropped, others kept byte for byte; appended when absent.
// Lines are split at line feeds and joined with CR LF, with a final CR LF.
std::string texture_drag_bitmap_settings_text(std::string_view current, std::string_view preference);

// Rewrites the settings file in place (atomically); "Max 桥接目录无效", "无法创建 Max 桥接目录：{}"
// or "无法写入 Max 桥接设置：{}".
std::expected<void, std::string> write_texture_drag_bitmap_setting(const std::filesystem::path& settings_file,
                                                                   std::string_view preference);
std::expected<void, std::string> write_texture_drag_bitmap_setting(std::string_view preference);

}  // namespace vantorel::dcc
