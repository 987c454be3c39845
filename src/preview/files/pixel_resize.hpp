// Shrinking pictures held in plain row buffers with the triangle filter, one axis after the other.
//
// The filter spans one target pixel on either side of a target pixel's centre (a width of two
// target pixels): every target pixel averages the source pixels under it, weighted by their
// distance from its centre, with the outermost rows and columns repeated past the edges. The
// weights of each axis are worked out once per call; the source is filtered along its rows into
// a few rows of single-precision sums, which are then combined down the columns. Bands of target
// rows are made on several threads at once.
#pragma once

#include <cstdint>
#include <vector>

namespace vantorel::preview {

// 8-bit pixels of `channels` interleaved channels, `width` × `height`, scaled to
// `target_width` × `target_height` (each at most its source side, at least 1); the sums are
// rounded to the nearest value. `threads` 0 lets `resize_thread_count` choose.
std::vector<std::uint8_t> resize_pixels_u8(const std::uint8_t* pixels, int width, int height, int channels,
                                           int target_width, int target_height, unsigned threads = 0);

// The same for 32-bit floating-point pixels, without rounding or clamping.
std::vector<float> resize_pixels_float(const float* pixels, int width, int height, int channels, int target_width,
                                       int target_height, unsigned threads = 0);

// How many threads one resize of a picture `target_height` rows high may use.
unsigned resize_thread_count(int target_height);

}  // namespace vantorel::preview
