/*
 * Decides by extension alone whether a path names a texture for 3ds Max; the path form reduces its
 * argument to a bare extension and leaves the decision to the list check.
 */
#include "library/store/max_texture_files.hpp"

#include <array>

#include "base/file_utils.hpp"

namespace vantorel::library {

bool is_max_texture_extension(std::string_view lowercase_extension) {
    static constexpr std::array<std::string_view, 13> extensions{"bmp", "dds", "exr", "gif", "hdr", "jpg", "png",
                                                                 "psd", "tga", "tif", "jpeg", "tiff", "webp"};
    // The comparison is exact, so "PNG" or ".png" is not found.
    for (const auto extension : extensions)
        if (lowercase_extension == extension) return true;
    return false;
}

bool is_max_texture_file(const std::filesystem::path& path) {
    return is_max_texture_extension(base::lowercase_extension(path));
}

}  // namespace vantorel::library
