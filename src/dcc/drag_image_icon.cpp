#include "dcc/drag_image_icon.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

#include <png.h>

namespace vantorel::dcc {

// The PNG reader only: an input that is not a PNG must not reach any other format reader. libpng
// is used directly (the window toolkit loads it anyway), so the start-up computation of the
// default image does not load the general image library and its few hundred dependencies.
std::optional<RgbaImage> decode_png_rgba8(std::span<const std::uint8_t> png) {
    if (png.empty()) return std::nullopt;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
    image.format = PNG_FORMAT_RGBA;
    if (image.width == 0 || image.height == 0 || image.width > 16384 || image.height > 16384) {
        png_image_free(&image);
        return std::nullopt;
    }
    RgbaImage result{static_cast<int>(image.width), static_cast<int>(image.height), {}};
    result.pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, result.pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return result;
}

namespace {

constexpr int target_size = 52;

std::optional<std::vector<std::uint8_t>> encode_png_rgba8(const RgbaImage& image) {
    png_image info{};
    info.version = PNG_IMAGE_VERSION;
    info.width = static_cast<png_uint_32>(image.width);
    info.height = static_cast<png_uint_32>(image.height);
    info.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    if (!png_image_write_get_memory_size(info, size, 0, image.pixels.data(), 0, nullptr)) return std::nullopt;
    std::vector<std::uint8_t> bytes(size);
    if (!png_image_write_to_memory(&info, bytes.data(), &size, 0, image.pixels.data(), 0, nullptr)) return std::nullopt;
    bytes.resize(size);
    return bytes;
}

double lanczos3(double x) {
    x = std::abs(x);
    if (x < 1e-9) return 1.0;
    if (x >= 3.0) return 0.0;
    const double pi_x = std::numbers::pi * x;
    return 3.0 * std::sin(pi_x) * std::sin(pi_x / 3.0) / (pi_x * pi_x);
}

// The source pixels (and their weights) that make one output pixel along one axis.
struct Taps {
    int first = 0;
    std::vector<double> weights;
};

// Pixel centres are mapped onto each other; when shrinking, the filter is widened by the scale
// so that every source pixel contributes. Taps outside the image are left out and the rest
// normalised.
std::vector<Taps> lanczos3_taps(int source, int target) {
    const double scale = static_cast<double>(source) / target;
    const double stretch = std::max(1.0, scale);
    const double support = 3.0 * stretch;
    std::vector<Taps> taps(static_cast<std::size_t>(target));
    for (int i = 0; i < target; ++i) {
        const double centre = (i + 0.5) * scale - 0.5;
        const int first = std::max(0, static_cast<int>(std::ceil(centre - support)));
        const int last = std::min(source - 1, static_cast<int>(std::floor(centre + support)));
        Taps& t = taps[static_cast<std::size_t>(i)];
        t.first = first;
        double sum = 0.0;
        for (int s = first; s <= last; ++s) {
            const double w = lanczos3((s - centre) / stretch);
            t.weights.push_back(w);
            sum += w;
        }
        if (sum != 0.0)
            for (double& w : t.weights) w /= sum;
    }
    return taps;
}

// Lanczos (window 3) in floating point, rows then columns: the 8-bit channels are converted,
// resized and rounded back to 8 bits.
std::optional<RgbaImage> resize_lanczos3(const RgbaImage& source, int width, int height) {
    if (source.width <= 0 || source.height <= 0 || width <= 0 || height <= 0) return std::nullopt;
    const auto across = lanczos3_taps(source.width, width);
    const auto down = lanczos3_taps(source.height, height);
    std::vector<double> rows(static_cast<std::size_t>(width) * source.height * 4, 0.0);
    for (int y = 0; y < source.height; ++y) {
        const std::uint8_t* in = &source.pixels[static_cast<std::size_t>(y) * source.width * 4];
        double* out = &rows[static_cast<std::size_t>(y) * width * 4];
        for (int x = 0; x < width; ++x) {
            const Taps& t = across[static_cast<std::size_t>(x)];
            for (std::size_t k = 0; k < t.weights.size(); ++k)
                for (int c = 0; c < 4; ++c) out[x * 4 + c] += t.weights[k] * in[(t.first + static_cast<int>(k)) * 4 + c];
        }
    }
    RgbaImage result{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
    for (int y = 0; y < height; ++y) {
        const Taps& t = down[static_cast<std::size_t>(y)];
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 4; ++c) {
                double v = 0.0;
                for (std::size_t k = 0; k < t.weights.size(); ++k)
                    v += t.weights[k] * rows[(static_cast<std::size_t>(t.first + k) * width + x) * 4 + c];
                result.pixels[(static_cast<std::size_t>(y) * width + x) * 4 + c] =
                    static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
            }
    }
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

}  // namespace vantorel::dcc
