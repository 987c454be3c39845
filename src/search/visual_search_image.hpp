// Images given to the visual search: decoded from bytes or loaded from a file under fixed safety
// limits, keeping the pixel data type of their source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantorel::search {

inline constexpr std::uint64_t visual_search_max_image_bytes = 67'108'864;        // 64 MiB encoded
inline constexpr std::uint64_t visual_search_max_image_pixels = 134'217'728;      // width × height
inline constexpr int visual_search_max_image_side = 16'384;                       // each side
inline constexpr std::uint64_t visual_search_max_decode_bytes = 671'088'640;      // 640 MiB decoded

// A decoded image: 1 channel (grey), 2 (grey and alpha), 3 (RGB) or 4 (RGBA), rows top to bottom,
// in 8 or 16 bits per channel or in single-precision floating point (0..1 is black to white).
struct VisualSearchImage {
    int width = 0;
    int height = 0;
    int channels = 0;
    std::variant<std::vector<std::uint8_t>, std::vector<std::uint16_t>, std::vector<float>> pixels;
};

// The reader's format name for encoded bytes, from their signature bytes alone; none when unknown.
std::optional<std::string_view> sniff_image_format(std::span<const std::uint8_t> bytes);

// How a large JPEG is decoded. The embedding only needs 224 pixels on the short side, so a JPEG
// whose short side is at least 448 is decoded by libjpeg at 1/2, 1/4 or 1/8 of its size (never
// below 224 on the short side) instead of whole: about a tenth of the time for a 4096² photo, with
// embeddings that agree with the full decode to within 1e-3. `full` is kept for comparisons.
enum class JpegDecode { scaled, full };

// The scale 1/d libjpeg decodes a width × height JPEG at for the visual search: the largest d of
// 8, 4 and 2 with short side ≥ 224 × d, or 1.
unsigned visual_search_jpeg_denominator(std::uint32_t width, std::uint32_t height);

// Decodes image bytes; the message for the user on failure. The limits are checked on the size the
// header gives, whichever way a JPEG is then decoded.
std::expected<VisualSearchImage, std::string> decode_visual_search_image(std::span<const std::uint8_t> bytes,
                                                                         JpegDecode jpeg = JpegDecode::scaled);

// Loads and decodes an image file (a preview); the message for the user on failure.
std::expected<VisualSearchImage, std::string> load_visual_search_image(const std::filesystem::path& path);

}  // namespace vantorel::search
