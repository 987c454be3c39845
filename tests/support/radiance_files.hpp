// Run-length-encoded Radiance files as the preview tests and benchmarks write them: a header,
// a resolution line and scanlines whose four planes (R, G, B, E) are encoded in runs and
// literals.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vantorel::test::radiance {

struct Rgbe {
    std::uint8_t r = 0, g = 0, b = 0, e = 0;
};
using PixelAt = std::function<Rgbe(std::uint32_t column, std::uint32_t row)>;

inline std::string radiance_header(const std::string& resolution) {
    return "#?RADIANCE\n# written by a test\nFORMAT=32-bit_rle_rgbe\n\n" + resolution + "\n";
}

// One plane of a scanline, run-length encoded: runs of three or more equal bytes become runs,
// the rest literals of at most 128 bytes.
inline void encode_plane(std::string& out, const std::vector<std::uint8_t>& plane) {
    std::size_t i = 0;
    while (i < plane.size()) {
        std::size_t run = 1;
        while (i + run < plane.size() && run < 127 && plane[i + run] == plane[i]) ++run;
        if (run >= 3) {
            out.push_back(static_cast<char>(128 + run));
            out.push_back(static_cast<char>(plane[i]));
            i += run;
            continue;
        }
        std::size_t literal = 0;
        while (i + literal < plane.size() && literal < 128) {
            const std::size_t at = i + literal;
            if (at + 2 < plane.size() && plane[at] == plane[at + 1] && plane[at] == plane[at + 2]) break;
            ++literal;
        }
        out.push_back(static_cast<char>(literal));
        out.append(reinterpret_cast<const char*>(plane.data() + i), literal);
        i += literal;
    }
}

inline std::string rle_scanline(std::uint32_t width, std::uint32_t row, const PixelAt& pixel) {
    std::string out{2, 2, static_cast<char>(width >> 8), static_cast<char>(width & 0xFF)};
    std::array<std::vector<std::uint8_t>, 4> planes;
    for (auto& plane : planes) plane.resize(width);
    for (std::uint32_t column = 0; column < width; ++column) {
        const Rgbe p = pixel(column, row);
        planes[0][column] = p.r;
        planes[1][column] = p.g;
        planes[2][column] = p.b;
        planes[3][column] = p.e;
    }
    for (const auto& plane : planes) encode_plane(out, plane);
    return out;
}

// A whole run-length-encoded file of `width` × `height` under the given resolution line.
inline std::string radiance_file(const std::string& resolution, std::uint32_t width, std::uint32_t height,
                          const PixelAt& pixel) {
    std::string out = radiance_header(resolution);
    for (std::uint32_t row = 0; row < height; ++row) out += rle_scanline(width, row, pixel);
    return out;
}

}  // namespace vantorel::test::radiance
