// What a test asks of a rendered picture.
#pragma once

#include <filesystem>
#include <vector>

#include "preview/files/jpeg_decode.hpp"

namespace vantorel::test {

// The variance of the grey level (0..255) of a JPEG's pixels, decoded at least 64 pixels on its
// short side; -1 when it cannot be decoded. A frame of one colour gives about 0.
inline double jpeg_grey_variance(const std::filesystem::path& jpeg) {
    const auto image = preview::decode_jpeg_scaled(jpeg, 64);
    if (!image || image->pixels.size() < 3) return -1;
    std::vector<double> grey;
    for (std::size_t i = 0; i + 2 < image->pixels.size(); i += 3)
        grey.push_back(0.299 * image->pixels[i] + 0.587 * image->pixels[i + 1] + 0.114 * image->pixels[i + 2]);
    double mean = 0;
    for (const double g : grey) mean += g;
    mean /= static_cast<double>(grey.size());
    double sum = 0;
    for (const double g : grey) sum += (g - mean) * (g - mean);
    return sum / static_cast<double>(grey.size());
}

// A picture that shows something: well above the variance of one colour with JPEG noise.
inline constexpr double readable_picture_variance = 40.0;

}  // namespace vantorel::test
