// JPEG pictures decoded at a reduced scale: libjpeg scales by 1/8, 1/4 or 1/2 while it decodes,
// so a picture needed at a few hundred pixels never costs a full-size decode.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "preview/files/preview_images.hpp"

namespace vantorel::preview {

// The most memory libjpeg's decoding buffers may take in one decode: a larger need (a huge
// progressive file) fails the decode.
inline constexpr std::size_t jpeg_decode_memory_limit = 67'108'864;

// The denominator d of the scale 1/d (8, 4, 2 or 1) libjpeg decodes a width × height picture at:
// the smallest scale whose output (each side ⌈side / d⌉) still has at least `min_edge` pixels
// on one side; 1 when none does.
unsigned jpeg_scale_denominator(std::uint32_t width, std::uint32_t height, std::uint32_t min_edge);

// Decodes a JPEG (a file, read through an 8,192-byte buffer, or bytes in memory) at the scale of
// `jpeg_scale_denominator`, with at most 64 MiB of decoding buffers, into 8-bit RGB. The picture
// is not fitted further. Messages: "无法读取 JPEG 图片信息" (no picture information),
// "JPEG 解码结果尺寸不正确" (pixel data of another length), or libjpeg's own message text
// (a damaged file, an unreadable path).
std::expected<RgbImage, std::string> decode_jpeg_scaled(const std::filesystem::path& path, std::uint32_t min_edge);
std::expected<RgbImage, std::string> decode_jpeg_scaled(std::span<const std::uint8_t> bytes, std::uint32_t min_edge);

// True when the bytes begin like a JPEG file (a start-of-image marker and another marker).
bool is_jpeg_signature(const unsigned char* bytes, std::size_t count);

// What to do with a JPEG once its header is read: decode it at the scale 1/denominator, or refuse
// it with a message. Told the stored width and height and the channels decoding gives (1 for grey,
// else 3).
struct JpegDecodePlan {
    unsigned denominator = 1;
    std::optional<std::string> refusal;
};
using JpegHeaderPlanner = std::function<JpegDecodePlan(std::uint32_t width, std::uint32_t height, int channels)>;

// How a decode of an opened file failed: `header` when the file is no readable JPEG (libjpeg could
// not read its header), else the decode itself failed or the planner refused it.
struct JpegDecodeFailure {
    std::string message;
    bool header = false;
};

// Decodes the JPEG read from the file's current position (through an 8,192-byte buffer, with at
// most 64 MiB of decoding buffers) into 8-bit RGB as the planner asks, with the messages of
// `decode_jpeg_scaled`.
std::expected<RgbImage, JpegDecodeFailure> decode_jpeg_planned(std::FILE* file, const JpegHeaderPlanner& planner);

// How `decode_jpeg_rows` hands out its rows.
struct JpegRowOptions {
    // A grey JPEG gives its one value a pixel instead of RGB, as the image module reads it.
    bool keep_grey = false;
    // Only a picture without a flaw is decoded: a warning of libjpeg anywhere in the file (read up
    // to its end marker) fails the decode with the warning's text.
    bool strict = false;
    // CMYK becomes RGB as the image module turns it, instead of as above: each ink value as stored
    // times K, R = C/255 × K/255 × 255 rounded half up in single precision (G from M, B from Y),
    // whatever an Adobe marker says.
    bool module_cmyk = false;
};

// The decode of `decode_jpeg_planned` handing out each row as soon as it is decoded instead of
// the picture whole: RGB rows, or with `keep_grey` one value a pixel for a grey JPEG (the planner
// is told 1 channel). The rows already handed out stand for nothing when the decode fails.
std::expected<void, JpegDecodeFailure> decode_jpeg_rows(std::FILE* file, const JpegHeaderPlanner& planner,
                                                        const JpegRowOptions& options, const PixelRowSink& sink);

// Decoded JPEG samples as they come out of the decoder. Cmyk holds ink amounts (0: no ink).
enum class JpegPixels { grey8, grey16, rgb, cmyk };

// The samples of a width × height picture as 8-bit RGB: grey repeats its value (16-bit grey takes
// the second byte of each sample), RGB stays, CMYK becomes
// R = 255 × (1 − (C/255 × (1 − K/255) + K/255)) (G from M, B from Y), clamped and truncated.
// "JPEG 解码结果尺寸不正确" when the samples are not exactly width × height pixels.
std::expected<RgbImage, std::string> jpeg_pixels_to_rgb(JpegPixels layout, std::uint32_t width, std::uint32_t height,
                                                        std::span<const std::uint8_t> samples);

}  // namespace vantorel::preview
