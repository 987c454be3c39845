#include "preview/files/jpeg_encode.hpp"

// libjpeg's headers need the standard I/O types first.
#include <cstdio>
#include <jpeglib.h>

#include <cerrno>
#include <csetjmp>
#include <system_error>

#include "preview/files/jpeg_errors.hpp"

namespace vantorel::preview {

namespace {

std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

}  // namespace

std::expected<void, std::string> write_jpeg_file(const std::filesystem::path& path, const RgbImage& image,
                                                 int quality) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return std::unexpected(errno_text());
    jpeg_compress_struct info{};
    JpegErrors errors;
    info.err = jpeg_jumping_errors(errors);
    if (setjmp(errors.jump)) {
        jpeg_destroy_compress(&info);
        (void)std::fclose(file);  // the write already failed; the caller removes the file
        return std::unexpected(std::string(errors.message));
    }
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, file);
    info.image_width = image.size.width;
    info.image_height = image.size.height;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    // An empty Exif block (a little-endian TIFF header without entries), as the previews have
    // always carried it: the files stay byte for byte what they were.
    static constexpr JOCTET empty_exif[] = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    jpeg_write_marker(&info, JPEG_APP0 + 1, empty_exif, sizeof empty_exif);
    const std::size_t row_bytes = std::size_t{image.size.width} * 3;
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(image.pixels.data() + info.next_scanline * row_bytes);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    const bool flushed = std::fflush(file) == 0 && !std::ferror(file);
    const std::string flush_error = flushed ? std::string() : errno_text();
    if (std::fclose(file) != 0 && flushed) return std::unexpected(errno_text());
    if (!flushed) return std::unexpected(flush_error);
    return {};
}

}  // namespace vantorel::preview
