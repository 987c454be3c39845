/*
 * Decodes a PNG with libpng and passes it on row by row as RGB or grey bytes. The header is read
 * first and libpng is told how to expand the samples; the caller's check then accepts or refuses
 * the resulting format, and only after that are pixels read, converted and given to the sink. A
 * libpng error stores its text and jumps back to the setjmp in `decode_png_rows`, which frees the
 * decoder and returns the failure. `decode_png_rgb` is built on the same path, with a check that
 * allocates the picture and a sink that copies rows into it.
 */
#include "preview/files/png_decode.hpp"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <vector>

namespace vantorel::preview {

namespace {

struct PngErrors {
    std::string message;
};

// libpng requires its error handler not to return. The text is copied first because the jump
// abandons the libpng frames that may hold it.
[[noreturn]] void png_error_jump(png_structp png, png_const_charp text) {
    auto* errors = static_cast<PngErrors*>(png_get_error_ptr(png));
    errors->message = text != nullptr ? text : "PNG error";
    png_longjmp(png, 1);
}

// Warnings (a bad CRC in an ancillary chunk, an unknown chunk) are not shown.
void png_ignore_warning(png_structp, png_const_charp) {}

// One decoded row of `channels` samples (8 or 16 bits, host order) into `Out` values a pixel:
// RGB (3), or the first channel alone (1).
template <int Out, class Sample>
void convert_row(const Sample* row, int width, int channels, std::uint8_t* out) {
    constexpr unsigned max = sizeof(Sample) == 1 ? 255u : 65535u;
    // Two channels are grey and alpha, four are RGB and alpha; alpha is the last sample of the
    // pixel.
    const bool alpha = channels == 2 || channels == 4;
    for (int x = 0; x < width; ++x, row += channels, out += Out) {
        unsigned colour[3];
        if (channels >= 3) {
            colour[0] = row[0];
            colour[1] = row[1];
            colour[2] = row[2];
        } else {
            colour[0] = colour[1] = colour[2] = row[0];
        }
        // This amounts to laying the picture on black, with the fraction cut off: an 8-bit value
        // 200 with alpha 128 gives 200 × 128 / 255 = 100. 16-bit samples are multiplied at full
        // depth and reduced to 8 bits afterwards.
        if (alpha) {
            const unsigned a = row[channels - 1];
            for (int c = 0; c < Out; ++c)
                colour[c] = static_cast<unsigned>(static_cast<std::uint64_t>(colour[c]) * a / max);
        }
        for (int c = 0; c < Out; ++c) {
            // For 16 bits, adding half the divisor makes the integer division round: 1000 gives
            // 287767 / 65535 = 4, where plain truncation would give 3.
            if constexpr (sizeof(Sample) == 1) {
                out[c] = static_cast<std::uint8_t>(colour[c]);
            } else {
                // The nearest 8-bit value: v × 255 / 65535, rounded.
                out[c] = static_cast<std::uint8_t>((colour[c] * 255u + 32767u) / 65535u);
            }
        }
    }
}

}  // namespace

bool is_png_signature(const unsigned char* bytes, std::size_t count) {
    // The count is tested first, so a shorter buffer is never read; `png_sig_cmp` returns 0 on a
    // match.
    return count >= 8 && png_sig_cmp(bytes, 0, 8) == 0;
}

std::expected<void, PngDecodeFailure> decode_png_rows(std::FILE* file, const PngFormatCheck& check,
                                                      const PngRowOptions& options, const PixelRowSink& sink) {
    PngErrors errors;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &errors, png_error_jump, png_ignore_warning);
    if (png == nullptr) return std::unexpected(PngDecodeFailure{"无法创建 PNG 解码器"});
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return std::unexpected(PngDecodeFailure{"无法创建 PNG 解码器"});
    }
    // Everything that must survive a jump back lives on the heap or outside this frame's registers.
    auto row = std::make_unique<std::vector<std::uint8_t>>();
    auto converted = std::make_unique<std::vector<std::uint8_t>>();
    auto whole = std::make_unique<std::vector<std::uint8_t>>();
    auto refusal = std::make_unique<std::optional<std::string>>();
    auto row_pointers = std::make_unique<std::vector<png_bytep>>();
    // Errors raised by the libpng calls below come back here with a non-zero value, so this must
    // stand before the first read. Both decoder structures are freed here, as on every other way
    // out below.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return std::unexpected(PngDecodeFailure{errors.message});
    }
    png_init_io(png, file);
    // Replaces libpng's default side limits, leaving it to `check` to refuse a size. Sides up to
    // this value still fit the int casts made for `ImageFormat`.
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_read_info(png, info);
    const int colour_type = png_get_color_type(png, info);
    const int depth = png_get_bit_depth(png, info);
    if (colour_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colour_type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    // Transparency given as a tRNS chunk becomes an alpha channel, so grey turns into two channels
    // and RGB or a palette into four, the counts `convert_row` goes by.
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    // PNG stores 16-bit samples high byte first; swapping gives the order a little-endian machine
    // reads as `std::uint16_t`.
    if (depth == 16) png_set_swap(png);
    const int passes = png_set_interlace_handling(png);
    // The transformations must be requested before this call. The channels, depth and row size
    // read after it describe the converted rows, not the stored ones.
    png_read_update_info(png, info);
    const auto width = png_get_image_width(png, info);
    const auto height = png_get_image_height(png, info);
    const int channels = png_get_channels(png, info);
    const int bytes = png_get_bit_depth(png, info) == 16 ? 2 : 1;
    // Decided before `check` is called, so the caller gets `use_module` with an empty message and
    // its check never sees the picture.
    if ((channels == 2 || channels == 4) && png_get_valid(png, info, PNG_INFO_gAMA) &&
        !png_get_valid(png, info, PNG_INFO_sRGB)) {
        png_destroy_read_struct(&png, &info, nullptr);
        return std::unexpected(PngDecodeFailure{{}, true});
    }
    *refusal = check(ImageFormat{static_cast<int>(width), static_cast<int>(height), channels,
                                 static_cast<std::size_t>(bytes), false});
    if (*refusal) {
        png_destroy_read_struct(&png, &info, nullptr);
        return std::unexpected(PngDecodeFailure{std::move(**refusal)});
    }
    const int out_channels = options.keep_grey && channels < 3 ? 1 : 3;
    // 8-bit rows already in the wanted layout go out as libpng decoded them.
    const bool as_decoded = bytes == 1 && channels == out_channels;
    const std::size_t row_bytes = png_get_rowbytes(png, info);
    converted->resize(std::size_t{width} * static_cast<std::size_t>(out_channels));
    // The sink gets a pointer into a buffer that the next row may overwrite and that is freed on
    // return, so a sink that keeps pixels must copy them.
    auto hand_out = [&](const std::uint8_t* samples) {
        if (as_decoded) {
            sink(samples);
            return;
        }
        std::uint8_t* out = converted->data();
        const int w = static_cast<int>(width);
        if (out_channels == 1) {
            if (bytes == 2)
                convert_row<1>(reinterpret_cast<const std::uint16_t*>(samples), w, channels, out);
            else
                convert_row<1>(samples, w, channels, out);
        } else {
            if (bytes == 2)
                convert_row<3>(reinterpret_cast<const std::uint16_t*>(samples), w, channels, out);
            else
                convert_row<3>(samples, w, channels, out);
        }
        sink(out);
    };
    if (passes == 1) {
        // Row by row: only one row of samples is held.
        row->resize(row_bytes + 16);
        for (std::uint32_t y = 0; y < height; ++y) {
            png_read_row(png, row->data(), nullptr);
            hand_out(row->data());
        }
    } else {
        // An interlaced file fills every row in several passes: it is held whole first.
        whole->resize(row_bytes * height);
        row_pointers->resize(height);
        // The pointers are taken after `whole` has its final size, since resizing could move its
        // storage.
        for (std::uint32_t y = 0; y < height; ++y) (*row_pointers)[y] = whole->data() + row_bytes * y;
        png_read_image(png, row_pointers->data());
        for (std::uint32_t y = 0; y < height; ++y) hand_out((*row_pointers)[y]);
    }
    // What follows the pixels (text chunks, the end marker) is of no interest unless asked for.
    if (options.to_the_end) png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return {};
}

// The check runs before any row, so `next` and `row_bytes` are set when the sink first needs them.
// Default options always give RGB rows, which matches the three bytes a pixel counted here: 100 ×
// 50 pixels take 300 bytes a row and 15,000 in all.
std::expected<RgbImage, PngDecodeFailure> decode_png_rgb(std::FILE* file, const PngFormatCheck& check) {
    RgbImage picture;
    std::uint8_t* next = nullptr;
    std::size_t row_bytes = 0;
    auto decoded = decode_png_rows(
        file,
        [&](const ImageFormat& format) {
            auto refusal = check(format);
            if (!refusal) {
                picture.size = {static_cast<std::uint32_t>(format.width), static_cast<std::uint32_t>(format.height)};
                row_bytes = std::size_t{picture.size.width} * 3;
                picture.pixels.resize(row_bytes * picture.size.height);
                next = picture.pixels.data();
            }
            return refusal;
        },
        {}, [&](const std::uint8_t* row) {
            std::memcpy(next, row, row_bytes);
            next += row_bytes;
        });
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return picture;
}

}  // namespace vantorel::preview
