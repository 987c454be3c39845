/*
 * Turns a PNG held in memory into a 52 x 52 RGBA PNG and keeps the converted built-in icon for
 * later calls. The bytes are decoded to straight-alpha RGBA, premultiplied, resized in floating
 * point, divided by alpha again and encoded, in that order. Decoding, resizing and encoding each
 * answer none on failure, and the caller then gets the source bytes back as they came. No file is
 * touched: reader and writer both work through in-memory proxies.
 */
#include "app/drag_image_icon.hpp"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cmath>
#include <optional>

namespace vantorel::app {

namespace {

// Used for both width and height, so a source that is not square is stretched to fit.
constexpr int target_size = 52;

// `pixels` holds width * height * 4 bytes. Nothing here records whether the colours are
// premultiplied; that depends on the stage in `make_default_drag_image`.
struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // 4 bytes a pixel, rows top to bottom
};

// The PNG reader only: an input that is not a PNG must not reach the other format readers.
std::optional<RgbaImage> decode_png_rgba8(std::span<const std::uint8_t> png) {
    if (png.empty()) return std::nullopt;
    // The reader works on the caller's bytes in place, so the span must stay valid until decoding
    // ends.
    OIIO::Filesystem::IOMemReader memory(const_cast<std::uint8_t*>(png.data()), png.size());
    auto input = OIIO::ImageInput::create("png");
    if (!input) return std::nullopt;
    input->set_ioproxy(&memory);
    OIIO::ImageSpec config;
    // A PTR attribute is passed as the address of the pointer, hence the extra variable. It has to
    // be set before `open`, where the file name is then only a label.
    void* proxy = &memory;
    config.attribute("oiio:ioproxy", OIIO::TypeDesc::PTR, &proxy);
    // The pixels as stored (straight alpha); the reader would premultiply them otherwise.
    config.attribute("oiio:UnassociatedAlpha", 1);
    OIIO::ImageSpec format;
    if (!input->open("drag-icon.png", format, config)) return std::nullopt;
    const int channels = format.nchannels;
    // The limit of four channels is what lets the `default` case below stand for exactly RGBA.
    if (format.width <= 0 || format.height <= 0 || channels < 1 || channels > 4) return std::nullopt;

    std::vector<std::uint8_t> raw(static_cast<std::size_t>(format.width) * format.height * channels);
    if (!input->read_image(0, 0, 0, channels, OIIO::TypeDesc::UINT8, raw.data())) return std::nullopt;
    input->close();

    RgbaImage image{format.width, format.height, {}};
    image.pixels.resize(static_cast<std::size_t>(format.width) * format.height * 4);
    // Widens each pixel to RGBA: grey is repeated over the three colours and a missing alpha
    // becomes opaque. A grey-alpha pixel (80, 128) becomes (80, 80, 80, 128).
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
    std::vector<unsigned char> bytes;
    OIIO::Filesystem::IOVecOutput memory(bytes);
    auto output = OIIO::ImageOutput::create("png");
    if (!output) return std::nullopt;
    output->set_ioproxy(&memory);
    OIIO::ImageSpec format(image.width, image.height, 4, OIIO::TypeDesc::UINT8);
    void* proxy = &memory;
    format.attribute("oiio:ioproxy", OIIO::TypeDesc::PTR, &proxy);
    // The pixels are straight alpha already; the writer must not divide them again.
    format.attribute("oiio:UnassociatedAlpha", 1);
    if (!output->open("drag-icon.png", format)) return std::nullopt;
    if (!output->write_image(OIIO::TypeDesc::UINT8, image.pixels.data())) return std::nullopt;
    // Closing finishes the PNG stream, so `bytes` may be used only after it succeeds.
    if (!output->close()) return std::nullopt;
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// Lanczos (window 3) in floating point: the 8-bit channels are converted, resized and rounded
// back to 8 bits.
std::optional<RgbaImage> resize_lanczos3(const RgbaImage& source, int width, int height) {
    OIIO::ImageSpec format(source.width, source.height, 4, OIIO::TypeDesc::FLOAT);
    OIIO::ImageBuf in(format);
    std::vector<float> values(source.pixels.size());
    std::transform(source.pixels.begin(), source.pixels.end(), values.begin(),
                   [](std::uint8_t v) { return static_cast<float>(v) / 255.0f; });
    if (!in.set_pixels(OIIO::ROI::All(), OIIO::TypeDesc::FLOAT, values.data())) return std::nullopt;

    // The region lists begin and end for x, y, z and channels; width 0 selects the filter's own
    // default width.
    OIIO::ImageBuf out = OIIO::ImageBufAlgo::resize(in, "lanczos3", 0.0f, OIIO::ROI(0, width, 0, height, 0, 1, 0, 4));
    if (out.has_error()) return std::nullopt;
    std::vector<float> resized(static_cast<std::size_t>(width) * height * 4);
    if (!out.get_pixels(OIIO::ROI(0, width, 0, height, 0, 1, 0, 4), OIIO::TypeDesc::FLOAT, resized.data()))
        return std::nullopt;

    RgbaImage result{width, height, std::vector<std::uint8_t>(resized.size())};
    std::transform(resized.begin(), resized.end(), result.pixels.begin(), [](float v) {
        // Lanczos has negative lobes and can overshoot near sharp edges, so values are clamped
        // before narrowing: 1.02 gives 260 and becomes 255, -0.01 gives -3 and becomes 0.
        return static_cast<std::uint8_t>(std::clamp(std::lround(v * 255.0f), 0L, 255L));
    });
    return result;
}

}  // namespace

// Adding 127 rounds to the nearest value: c = 200, a = 128 gives 25727 / 255 = 100.
std::uint8_t premultiply_channel(std::uint8_t c, std::uint8_t a) {
    return static_cast<std::uint8_t>((static_cast<unsigned>(c) * a + 127) / 255);
}

// Rounded inverse of `premultiply_channel`, not exact at low precision: 100 at alpha 128 gives
// 25564 / 128 = 199, not 200. The cap covers a colour above its alpha, which separate rounding of
// the resized channels can produce. Alpha 0 has no inverse and would divide by zero, so the colour
// stays.
std::uint8_t unpremultiply_channel(std::uint8_t c, std::uint8_t a) {
    if (a == 0) return c;
    return static_cast<std::uint8_t>(std::min(255u, (a / 2u + static_cast<unsigned>(c) * 255u) / a));
}

std::vector<std::uint8_t> make_default_drag_image(std::span<const std::uint8_t> source_png) {
    const std::vector<std::uint8_t> unchanged(source_png.begin(), source_png.end());
    auto image = decode_png_rgba8(source_png);
    if (!image) return unchanged;

    // Weights colours by alpha before filtering; otherwise the hidden colour of transparent pixels
    // would bleed into the visible edges.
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

// Converted once, on the first call; the reference stays valid until the program's static objects
// are destroyed.
const std::vector<std::uint8_t>& drag_image_icon() {
    static const std::vector<std::uint8_t> icon = make_default_drag_image(builtin_drag_icon_png());
    return icon;
}

}  // namespace vantorel::app
