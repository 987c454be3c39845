// The texture files that 3ds Max accepts.
#pragma once

#include <filesystem>
#include <string_view>

namespace vantorel::library {

// True for the lower-case extensions bmp, dds, exr, gif, hdr, jpg, png, psd, tga, tif, jpeg,
// tiff and webp.
bool is_max_texture_extension(std::string_view lowercase_extension);

// True when the path's extension, trimmed and lower-cased, is a 3ds Max texture extension. The
// file itself is not examined.
bool is_max_texture_file(const std::filesystem::path& path);

}  // namespace vantorel::library
