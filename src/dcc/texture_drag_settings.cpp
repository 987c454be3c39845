#include "dcc/texture_drag_settings.hpp"

#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/pending_temp_file.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::dcc {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view bitmap_key = "textureDragBitmap";

bool is_bitmap_key_line(std::string_view line) {
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) return false;
    return platform::equals_ignore_ascii_case(base::trim_unicode_whitespace(line.substr(0, equals)), bitmap_key);
}
}  // namespace

fs::path max_bridge_settings_path() {
    return base::workspace_dir(base::manager_root_directory(), "max") / "bridge" / "settings.ini";
}

std::string texture_drag_bitmap_settings_text(std::string_view current, std::string_view preference) {
    const std::string value = base::trim_unicode_whitespace(preference) == "standard" ? "standard" : "renderer";
    const std::string setting = fmt::format("{}={}", bitmap_key, value);
    std::vector<std::string_view> lines;
    if (!current.empty()) {
        std::size_t start = 0;
        while (true) {
            const auto feed = current.find('\n', start);
            if (feed == std::string_view::npos) {
                lines.push_back(current.substr(start));
                break;
            }
            auto line = current.substr(start, feed - start);
            if (line.ends_with('\r')) line.remove_suffix(1);
            lines.push_back(line);
            start = feed + 1;
        }
        // A text ending in a line break has no line after it.
        if (lines.back().empty()) lines.pop_back();
    }
    std::string out;
    bool replaced = false;
    for (const auto line : lines) {
        if (is_bitmap_key_line(line)) {
            if (replaced) continue;
            replaced = true;
            out += setting;
        } else {
            out += line;
        }
        out += "\r\n";
    }
    if (!replaced) out += setting + "\r\n";
    return out;
}

std::expected<void, std::string> write_texture_drag_bitmap_setting(const fs::path& settings_file,
                                                                   std::string_view preference) {
    const fs::path folder = settings_file.parent_path();
    if (folder.empty()) return std::unexpected(std::string("Max 桥接目录无效"));
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return std::unexpected(fmt::format("无法创建 Max 桥接目录：{}", base::error_text(error)));
    // A missing or unreadable file counts as empty.
    std::string current;
    if (auto bytes = base::read_file_bytes(settings_file)) current = std::move(*bytes);
    const auto written =
        base::write_file_atomically(settings_file, texture_drag_bitmap_settings_text(current, preference));
    if (!written) return std::unexpected(fmt::format("无法写入 Max 桥接设置：{}", written.error()));
    return {};
}

std::expected<void, std::string> write_texture_drag_bitmap_setting(std::string_view preference) {
    return write_texture_drag_bitmap_setting(max_bridge_settings_path(), preference);
}

}  // namespace vantorel::dcc
