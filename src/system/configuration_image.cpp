#include "system/configuration_image.hpp"

#include <array>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "base/pending_temp_file.hpp"
#include "base/window_pickers.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::system {

namespace {

constexpr std::array<std::uint8_t, 8> png_signature{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

}  // namespace

platform::SaveFileRequest configuration_image_save_request(std::chrono::system_clock::time_point now) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    platform::SaveFileRequest request;
    request.title = "保存电脑配置图片";
    request.filters = {{"PNG 图片 (*.png)", {"*.png"}}};
    request.default_extension = "png";
    request.confirm_overwrite = true;
    request.proposed_name = fmt::format("Vantorel-PC-Config-{:04}{:02}{:02}-{:02}{:02}{:02}.png", local.tm_year + 1900,
                                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return request;
}

std::expected<std::optional<std::string>, std::string> ask_configuration_image_path(platform::AppHandle& app,
                                                                                   std::string_view owner) {
    auto chosen = app.pick_save_file(owner, configuration_image_save_request(std::chrono::system_clock::now()));
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    if (!*chosen) return std::optional<std::string>{};
    const std::string_view path = platform::trim_unicode(**chosen);
    if (path.empty()) return std::optional<std::string>{};
    return std::optional<std::string>(std::string(path));
}

std::expected<std::optional<std::string>, std::string> save_system_configuration_image(
    platform::AppHandle& app, const std::vector<std::uint8_t>& png_bytes) {
    if (png_bytes.size() < smallest_configuration_image || png_bytes.size() > largest_configuration_image)
        return std::unexpected("配置图片数据大小无效");
    if (!std::equal(png_signature.begin(), png_signature.end(), png_bytes.begin()))
        return std::unexpected("配置图片不是有效的 PNG 文件");

    auto path = ask_configuration_image_path(app, base::foreground_window_label(app));
    if (!path) return std::unexpected(std::move(path.error()));
    if (!*path) return std::optional<std::string>{};

    // Written beside the chosen file and renamed over it: a failed write never leaves a cut-off
    // image in place of the file the user chose to replace.
    const std::string_view bytes(reinterpret_cast<const char*>(png_bytes.data()), png_bytes.size());
    if (auto written = base::write_file_atomically(**path, bytes); !written)
        return std::unexpected(fmt::format("保存配置图片失败：{}", written.error()));
    return path;
}

}  // namespace vantorel::system
