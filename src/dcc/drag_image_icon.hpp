// The default drag image: the built-in icon scaled to 52 by 52 pixels.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vantorel::dcc {

// A decoded image: 8-bit RGBA, rows top to bottom.
struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // 4 bytes a pixel
};

// Decodes PNG bytes (and nothing else) to 8-bit RGBA; none for empty or undecodable bytes.
std::optional<RgbaImage> decode_png_rgba8(std::span<const std::uint8_t> png);

// The built-in drag icon, a 128 by 128 RGBA PNG compiled into the program.
std::span<const std::uint8_t> builtin_drag_icon_png();

// (c * a + 127) / 255
std::uint8_t premultiply_channel(std::uint8_t c, std::uint8_t a);
// min(255, (a / 2 + c * 255) / a) for a above 0; c itself for a = 0.
std::uint8_t unpremultiply_channel(std::uint8_t c, std::uint8_t a);

// Decodes `source_png` to 8-bit RGBA, premultiplies it, resizes it to 52 by 52 with a Lanczos
// filter of window 3, undoes the premultiplication and encodes an 8-bit RGBA PNG. When decoding
// or encoding fails the answer is `source_png` unchanged.
std::vector<std::uint8_t> make_default_drag_image(std::span<const std::uint8_t> source_png);

// DragImageIcon: the default drag image of the built-in icon, computed once.
const std::vector<std::uint8_t>& drag_image_icon();

}  // namespace vantorel::dcc
