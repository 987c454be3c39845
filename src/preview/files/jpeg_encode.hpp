// JPEG files written by libjpeg straight from 8-bit RGB rows, without the image module.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "preview/files/preview_images.hpp"

namespace vantorel::preview {

// Writes the picture as a baseline JPEG of the given quality (libjpeg's own tables for it, 4:2:0
// chroma, a JFIF header and an empty Exif block), in place; the system's or libjpeg's message on
// failure.
std::expected<void, std::string> write_jpeg_file(const std::filesystem::path& path, const RgbImage& image,
                                                 int quality);

}  // namespace vantorel::preview
