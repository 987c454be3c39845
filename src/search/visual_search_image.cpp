#include "search/visual_search_image.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <system_error>

#include "base/file_io.hpp"
#include "preview/files/image_library.hpp"
#include "preview/files/jpeg_decode.hpp"

namespace vantorel::search {
namespace {

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix, std::size_t at = 0) {
    return bytes.size() >= at + prefix.size() && std::memcmp(bytes.data() + at, prefix.data(), prefix.size()) == 0;
}

template <class T>
std::expected<VisualSearchImage, std::string> read_as(preview::ImageReader& reader, preview::PixelType type,
                                                      int channels) {
    const auto& format = reader.format();
    VisualSearchImage image{format.width, format.height, channels, std::vector<T>()};
    auto& values = std::get<std::vector<T>>(image.pixels);
    values.resize(static_cast<std::size_t>(format.width) * static_cast<std::size_t>(format.height) *
                  static_cast<std::size_t>(channels));
    if (auto read = reader.read_pixels(type, channels, values.data()); !read)
        return std::unexpected(fmt::format("解码图片失败：{}", read.error()));
    return image;
}

constexpr std::uint32_t embedding_side = 224;

std::expected<VisualSearchImage, std::string> decode_jpeg_for_search(std::span<const std::uint8_t> bytes,
                                                                     std::uint32_t width, std::uint32_t height) {
    // decode_jpeg_scaled picks the smallest scale whose long side still reaches its bound; the
    // bound below is the long side at the scale chosen for the short side, which selects it.
    const unsigned denominator = visual_search_jpeg_denominator(width, height);
    const std::uint32_t long_side = std::max(width, height);
    auto rgb = preview::decode_jpeg_scaled(bytes, (long_side + denominator - 1) / denominator);
    if (!rgb) return std::unexpected(fmt::format("解码图片失败：{}", rgb.error()));
    return VisualSearchImage{static_cast<int>(rgb->size.width), static_cast<int>(rgb->size.height), 3,
                             std::move(rgb->pixels)};
}

}  // namespace

unsigned visual_search_jpeg_denominator(std::uint32_t width, std::uint32_t height) {
    const std::uint32_t short_side = std::min(width, height);
    for (const unsigned denominator : {8u, 4u, 2u})
        if (short_side / denominator >= embedding_side) return denominator;
    return 1;
}

std::optional<std::string_view> sniff_image_format(std::span<const std::uint8_t> bytes) {
    using namespace std::string_view_literals;
    if (starts_with(bytes, "\x89PNG\r\n\x1a\n"sv)) return "png";
    if (starts_with(bytes, "\xff\xd8\xff"sv)) return "jpeg";
    if (starts_with(bytes, "GIF87a"sv) || starts_with(bytes, "GIF89a"sv)) return "gif";
    if (starts_with(bytes, "RIFF"sv) && starts_with(bytes, "WEBP"sv, 8)) return "webp";
    if (starts_with(bytes, "II*\0"sv) || starts_with(bytes, "MM\0*"sv)) return "tiff";
    if (starts_with(bytes, "\x76\x2f\x31\x01"sv)) return "openexr";
    if (starts_with(bytes, "#?RADIANCE"sv) || starts_with(bytes, "#?RGBE"sv)) return "hdr";
    if (starts_with(bytes, "BM"sv)) return "bmp";
    if (starts_with(bytes, "\0\0\1\0"sv)) return "ico";
    return std::nullopt;
}

std::expected<VisualSearchImage, std::string> decode_visual_search_image(std::span<const std::uint8_t> bytes,
                                                                         JpegDecode jpeg) {
    if (bytes.empty()) return std::unexpected(std::string("请选择一张图片进行搜索"));
    if (bytes.size() > visual_search_max_image_bytes)
        return std::unexpected(std::string("图片超过 64 MB 的智能搜图安全限制"));
    const auto format_name = sniff_image_format(bytes);
    if (!format_name) return std::unexpected(std::string("读取图片失败：无法识别的图片格式"));
    auto library = preview::image_library();
    if (!library) return std::unexpected(fmt::format("读取图片失败：{}", library.error()));
    auto reader = (*library)->open_memory(bytes, *format_name);
    if (!reader) return std::unexpected(fmt::format("读取图片失败：{}", reader.error()));

    const auto& format = (*reader)->format();
    if (format.width <= 0 || format.height <= 0 || format.channels <= 0)
        return std::unexpected(fmt::format("读取图片失败：图片尺寸无效（{} × {}，{} 个通道）", format.width,
                                           format.height, format.channels));
    const std::uint64_t pixels = static_cast<std::uint64_t>(format.width) * static_cast<std::uint64_t>(format.height);
    if (pixels > visual_search_max_image_pixels) return std::unexpected(std::string("图片分辨率超过智能搜图安全限制"));
    if (format.width > visual_search_max_image_side || format.height > visual_search_max_image_side)
        return std::unexpected(std::string("图片解码所需内存超过智能搜图安全限制"));

    if (jpeg == JpegDecode::scaled && *format_name == "jpeg" &&
        visual_search_jpeg_denominator(static_cast<std::uint32_t>(format.width),
                                       static_cast<std::uint32_t>(format.height)) > 1)
        return decode_jpeg_for_search(bytes, static_cast<std::uint32_t>(format.width),
                                      static_cast<std::uint32_t>(format.height));

    // Pixels keep their depth: 8 and 16 bits stay integers, anything else becomes float. Channels
    // past the fourth (extra layers of an EXR, for example) are not read.
    const int channels = std::min(format.channels, 4);
    const bool deep = format.floating_point || format.bytes_per_channel > 2;
    const std::size_t value_size = deep ? sizeof(float) : format.bytes_per_channel == 2 ? 2 : 1;
    const std::uint64_t decoded = pixels * static_cast<std::uint64_t>(channels) * value_size;
    if (decoded > visual_search_max_decode_bytes)
        return std::unexpected(fmt::format("解码图片失败：解码需要 {} 字节内存，超过 {} 字节的上限", decoded,
                                           visual_search_max_decode_bytes));
    if (deep) return read_as<float>(**reader, preview::PixelType::f32, channels);
    if (value_size == 2) return read_as<std::uint16_t>(**reader, preview::PixelType::u16, channels);
    return read_as<std::uint8_t>(**reader, preview::PixelType::u8, channels);
}

std::expected<VisualSearchImage, std::string> load_visual_search_image(const std::filesystem::path& path) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (error || !std::filesystem::exists(status))
        return std::unexpected(std::string("用于智能搜图的预览图不存在或已被移动"));
    if (!std::filesystem::is_regular_file(status)) return std::unexpected(std::string("用于智能搜图的预览图无效"));
    const auto size = std::filesystem::file_size(path, error);
    if (error) return std::unexpected(std::string("用于智能搜图的预览图不存在或已被移动"));
    if (size > visual_search_max_image_bytes)
        return std::unexpected(std::string("用于智能搜图的预览图超过安全大小限制"));
    auto bytes = base::read_file_bytes(path);
    if (!bytes) return std::unexpected(fmt::format("读取预览图失败：{}", base::error_text(bytes.error())));
    return decode_visual_search_image(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
}

}  // namespace vantorel::search
