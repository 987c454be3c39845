// A generated photo-like picture for the image benchmarks.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantorel::bench {

// Smooth gradients with a few edges, side × side pixels of 8-bit RGB.
inline std::vector<std::uint8_t> photo_like_picture(int side) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(side) * side * 3);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            for (int c = 0; c < 3; ++c)
                pixels[(static_cast<std::size_t>(y) * side + x) * 3 + c] = static_cast<std::uint8_t>(
                    128 + 100 * std::sin(0.02 * x * (c + 1) + 0.03 * y) * ((x / 37 + y / 53) % 2 ? 1 : -0.5));
    return pixels;
}

}  // namespace vantorel::bench
