// Image decoding, encoding and resizing through OpenImageIO.
//
// OpenImageIO brings a few hundred shared libraries with it (its format plug-ins and theirs), so
// it lives in a module of its own, vantorel_images.so, that is loaded the first time it is
// needed. Programs that never touch an image, and every start, do not pay for it. The image
// previews of the common formats do not need it: PNG and JPEG files are decoded by libpng and
// libjpeg, scaled in plain row buffers (preview/pixel_resize.hpp) and written by libjpeg; the
// desktop program loads the module in the background at its start for the other formats.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::preview {

// What a reader reports before any pixel is read.
struct ImageFormat {
    int width = 0;
    int height = 0;
    int channels = 0;
    std::size_t bytes_per_channel = 0;  // of the stored data
    bool floating_point = false;         // the stored data is half, float or double
};

// The size of one stored resolution level.
struct ImageLevelSize {
    int width = 0;
    int height = 0;
    bool operator==(const ImageLevelSize&) const = default;
};

// A pixel data type that readers convert to and writers convert from.
enum class PixelType { u8, u16, f32 };

class ImageReader {
public:
    virtual ~ImageReader() = default;
    virtual const ImageFormat& format() const = 0;
    // The first `channels` channels of every pixel as 8-bit values, rows top to bottom, into
    // `out` (width × height × channels bytes); the library's message on failure.
    virtual std::expected<void, std::string> read_u8(int channels, std::uint8_t* out) = 0;
    // The same in `type` (width × height × channels values of that type).
    virtual std::expected<void, std::string> read_pixels(PixelType type, int channels, void* out) = 0;
    // The resolution levels of the first image, read from the file's headers: the full
    // resolution first, then each smaller MIP level the file keeps (tiled textures); one entry
    // for a file without levels.
    virtual std::vector<ImageLevelSize> level_sizes() = 0;
    // The first `channels` channels of every pixel of one level as 32-bit floating-point
    // values, rows top to bottom, into `out` (level width × height × channels values); the
    // library's message on failure.
    virtual std::expected<void, std::string> read_level_float(int level, int channels, float* out) = 0;
};

// How `ImageLibrary::write_float_file` stores its pixels.
struct FloatFileOptions {
    std::string_view stored_type = "float";  // "half" or "float"
    std::string_view compression = {};       // the writer's "Compression" attribute, or empty
    // Every row is the first row of the given pixels: a picture of one colour (or of vertical
    // stripes) without holding it whole.
    bool repeat_first_row = false;
    // A tiled file with all its MIP levels (from the full picture down to one pixel).
    bool mip_levels = false;
};

class ImageLibrary {
public:
    virtual ~ImageLibrary() = default;

    // A file, its format taken from its content.
    virtual std::expected<std::unique_ptr<ImageReader>, std::string> open_file(const std::filesystem::path& path) = 0;
    // PNG bytes, read by the PNG reader only (other format readers never see them), with the
    // pixels as stored (straight alpha). The bytes must outlive the reader.
    virtual std::expected<std::unique_ptr<ImageReader>, std::string> open_png(std::span<const std::uint8_t> png) = 0;
    // Encoded bytes read by the reader of the named format ("png", "jpeg", "openexr", …) only, with
    // the pixels as stored (straight alpha). A reader that cannot read from memory gets a
    // temporary file, removed with the reader. The bytes must outlive the reader.
    virtual std::expected<std::unique_ptr<ImageReader>, std::string> open_memory(std::span<const std::uint8_t> bytes,
                                                                               std::string_view format_name) = 0;

    // 8-bit pixels of `channels` channels written as a file of the named format ("jpeg", "png",
    // …); `compression` is the writer's "Compression" attribute ("jpeg:78"), or empty. The file is
    // written in place: callers write to a temporary name and rename.
    virtual std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                                        std::string_view format_name, int width, int height,
                                                        int channels, const std::uint8_t* pixels,
                                                        std::string_view compression) = 0;
    // 32-bit floating-point pixels written as a high-dynamic-range file of the named format
    // ("openexr", "hdr"). The program writes only 8-bit previews; tests make their HDR and EXR
    // pictures with it. The file is written in place.
    virtual std::expected<void, std::string> write_float_file(const std::filesystem::path& path,
                                                              std::string_view format_name, int width, int height,
                                                              int channels, const float* pixels,
                                                              const FloatFileOptions& options) = 0;
    // Pixels of `type` written as a file of the named format, stored in that type where the
    // format can (16-bit PNG and TIFF, float OpenEXR, …); in place, like write_file.
    virtual std::expected<void, std::string> write_pixels(const std::filesystem::path& path,
                                                          std::string_view format_name, int width, int height,
                                                          int channels, PixelType type, const void* pixels) = 0;
    // 8-bit pixels of `channels` channels as PNG bytes; alpha is straight and stays so.
    virtual std::expected<std::vector<std::uint8_t>, std::string> encode_png(int width, int height, int channels,
                                                                             const std::uint8_t* pixels) = 0;

    // Resizes 8-bit pixels with the named filter ("triangle", "lanczos3", …) of the given width
    // (0: the filter's own).
    virtual std::expected<std::vector<std::uint8_t>, std::string> resize_u8(int width, int height, int channels,
                                                                            const std::uint8_t* pixels,
                                                                            int target_width, int target_height,
                                                                            std::string_view filter,
                                                                            float filter_width) = 0;
    // The same in 32-bit floating point.
    virtual std::expected<std::vector<float>, std::string> resize_float(int width, int height, int channels,
                                                                        const float* pixels, int target_width,
                                                                        int target_height, std::string_view filter,
                                                                        float filter_width) = 0;
};

// The module's name; it is looked for beside the running program, then along the program's
// library search path.
inline constexpr std::string_view image_library_module_name = "vantorel_images.so";
// The one symbol the module exports: `ImageLibrary& vantorel_image_library()`.
inline constexpr std::string_view image_library_entry_name = "vantorel_image_library";

// The module, loaded on first use and kept until the process ends; the loader's message when it
// cannot be loaded.
std::expected<ImageLibrary*, std::string> image_library();

// A picture file opened for reading: the loaded library and the file's reader.
struct OpenedImage {
    ImageLibrary* library = nullptr;
    std::unique_ptr<ImageReader> reader;
};
// Loads the library and opens the file (format from its content); the library's message, or
// "图片尺寸无效" for a picture without pixels.
std::expected<OpenedImage, std::string> open_image_file(const std::filesystem::path& path);

}  // namespace vantorel::preview
