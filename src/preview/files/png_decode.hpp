// PNG pictures decoded by libpng straight into 8-bit RGB rows, without the image module.
#pragma once

#include <cstdio>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "preview/files/image_library.hpp"
#include "preview/files/preview_images.hpp"

namespace vantorel::preview {

// True when the eight bytes are the PNG signature.
bool is_png_signature(const unsigned char* bytes, std::size_t count);

// Told the picture's format (its channels after palettes are expanded and transparency becomes
// alpha; one or two bytes a channel) before any pixel is decoded; a message refuses the decode.
using PngFormatCheck = std::function<std::optional<std::string>(const ImageFormat&)>;

// Why a PNG was not decoded: its message (libpng's own for a damaged file, or the check's), or
// `use_module` for a picture the image module reads differently (alpha in a file with a gamma
// chunk and no sRGB chunk, which the module multiplies in through the gamma curve).
struct PngDecodeFailure {
    std::string message;
    bool use_module = false;
};

// Decodes the PNG file read from its start into 8-bit RGB at its own size: grey repeats its
// value, an alpha channel is multiplied into the colour (as the image module reads PNG files),
// 16-bit samples are rounded to 8 bits.
std::expected<RgbImage, PngDecodeFailure> decode_png_rgb(std::FILE* file, const PngFormatCheck& check);

// How `decode_png_rows` hands out its rows.
struct PngRowOptions {
    // A grey picture (one channel, or grey and alpha) gives its one value a pixel instead of RGB,
    // as the image module reads its first channel.
    bool keep_grey = false;
    // The file is read up to its end marker, as the image module reads it: damage after the pixels
    // fails the decode too. (Warnings, such as of a colour profile, fail nothing: the module
    // ignores them as well.)
    bool to_the_end = false;
};

// The same decode handing out each row as soon as it is decoded, instead of the picture whole
// (an interlaced file is still held whole first). The rows hold width × channels values: RGB,
// or with `keep_grey` one value a pixel when the format told to `check` has fewer than three
// channels. The rows already handed out stand for nothing when the decode fails.
std::expected<void, PngDecodeFailure> decode_png_rows(std::FILE* file, const PngFormatCheck& check,
                                                      const PngRowOptions& options, const PixelRowSink& sink);

}  // namespace vantorel::preview
