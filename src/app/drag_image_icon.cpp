#include "app/drag_image_icon.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "preview/image_library.hpp"

namespace vantorel::app {

namespace {

constexpr int target_size = 52;

struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // 4 bytes a pixel, rows top to bottom
};

// The PNG reader only: an input that is not a PNG must not reach the other format readers.
std::optional<RgbaImage> decode_png_rgba8(std::span<const std::uint8_t> png) {
    if (png.empty()) return std::nullopt;
    auto images = preview::image_library();
    if (!images) return std::nullopt;
    auto input = (*images)->open_png(png);
    if (!input) return std::nullopt;
    const preview::ImageFormat format = (*input)->format();
    const int channels = format.channels;
    if (format.width <= 0 || format.height <= 0 || channels < 1 || channels > 4) return std::nullopt;

    std::vector<std::uint8_t> raw(static_cast<std::size_t>(format.width) * format.height * channels);
    if (!(*input)->read_u8(channels, raw.data())) return std::nullopt;

    RgbaImage image{format.width, format.height, {}};
    image.pixels.resize(static_cast<std::size_t>(format.width) * format.height * 4);
    for (std::size_t i = 0, n = static_cast<std::size_t>(format.width) * format.height; i < n; ++i) {
        const std::uint8_t* s = &raw[i * channels];
        std::uint8_t* d = &image.pixels[i * 4];
        switch (channels) {
            case 1: d[0] = d[1] = d[2] = s[0]; d[3] = 255; break;
            case 2: d[0] = d[1] = d[2] = s[0]; d[3] = s[1]; break;
            case 3: d[0] = s[0]; d[1] = s[1]; d[2] = s[2]; d[3] = 255; break;
            default: std::copy_n(s, 4, d); break;
        }
    }
    return image;
}

std::optional<std::vector<std::uint8_t>> encode_png_rgba8(const RgbaImage& image) {
    auto images = preview::image_library();
    if (!images) return std::nullopt;
    auto bytes = (*images)->encode_png(image.width, image.height, 4, image.pixels.data());
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// Lanczos (window 3) in floating point: the 8-bit channels are converted, resized and rounded
// back to 8 bits.
std::optional<RgbaImage> resize_lanczos3(const RgbaImage& source, int width, int height) {
    auto images = preview::image_library();
    if (!images) return std::nullopt;
    std::vector<float> values(source.pixels.size());
    std::transform(source.pixels.begin(), source.pixels.end(), values.begin(),
                   [](std::uint8_t v) { return static_cast<float>(v) / 255.0f; });
    auto resized = (*images)->resize_float(source.width, source.height, 4, values.data(), width, height, "lanczos3", 0.0f);
    if (!resized) return std::nullopt;

    RgbaImage result{width, height, std::vector<std::uint8_t>(resized->size())};
    std::transform(resized->begin(), resized->end(), result.pixels.begin(), [](float v) {
        return static_cast<std::uint8_t>(std::clamp(std::lround(v * 255.0f), 0L, 255L));
    });
    return result;
}

}  // namespace

std::uint8_t premultiply_channel(std::uint8_t c, std::uint8_t a) {
    return static_cast<std::uint8_t>((static_cast<unsigned>(c) * a + 127) / 255);
}

std::uint8_t unpremultiply_channel(std::uint8_t c, std::uint8_t a) {
    if (a == 0) return c;
    return static_cast<std::uint8_t>(std::min(255u, (a / 2u + static_cast<unsigned>(c) * 255u) / a));
}

std::vector<std::uint8_t> make_default_drag_image(std::span<const std::uint8_t> source_png) {
    const std::vector<std::uint8_t> unchanged(source_png.begin(), source_png.end());
    auto image = decode_png_rgba8(source_png);
    if (!image) return unchanged;

    for (std::size_t i = 0; i < image->pixels.size(); i += 4) {
        const std::uint8_t a = image->pixels[i + 3];
        for (int k = 0; k < 3; ++k) image->pixels[i + k] = premultiply_channel(image->pixels[i + k], a);
    }
    auto small = resize_lanczos3(*image, target_size, target_size);
    if (!small) return unchanged;
    for (std::size_t i = 0; i < small->pixels.size(); i += 4) {
        const std::uint8_t a = small->pixels[i + 3];
        for (int k = 0; k < 3; ++k) small->pixels[i + k] = unpremultiply_channel(small->pixels[i + k], a);
    }
    auto encoded = encode_png_rgba8(*small);
    if (!encoded) return unchanged;
    return std::move(*encoded);
}

const std::vector<std::uint8_t>& drag_image_icon() {
    static const std::vector<std::uint8_t> icon = make_default_drag_image(builtin_drag_icon_png());
    return icon;
}

}  // namespace vantorel::app
