#include "preview/png_decode.hpp"

#include <libdeflate.h>
#include <png.h>
#include <sys/stat.h>

#include <cstdlib>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace vantorel::preview {

namespace {

struct PngErrors {
    std::string message;
};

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
        if (alpha) {
            const unsigned a = row[channels - 1];
            for (int c = 0; c < Out; ++c)
                colour[c] = static_cast<unsigned>(static_cast<std::uint64_t>(colour[c]) * a / max);
        }
        for (int c = 0; c < Out; ++c) {
            if constexpr (sizeof(Sample) == 1) {
                out[c] = static_cast<std::uint8_t>(colour[c]);
            } else {
                // The nearest 8-bit value: v × 255 / 65535, rounded.
                out[c] = static_cast<std::uint8_t>((colour[c] * 255u + 32767u) / 65535u);
            }
        }
    }
}


// Hands decoded rows of `channels` samples (one or two bytes each, host order) to the sink in
// the layout asked for: RGB, or with `keep_grey` one value a pixel for grey pictures.
class RowHandout {
public:
    RowHandout(int width, int channels, int bytes, bool keep_grey, const PixelRowSink& sink)
        : width_(width),
          channels_(channels),
          bytes_(bytes),
          out_channels_(keep_grey && channels < 3 ? 1 : 3),
          sink_(sink) {
        // 8-bit rows already in the wanted layout go out as decoded.
        as_decoded_ = bytes == 1 && channels == out_channels_;
        if (!as_decoded_) converted_.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(out_channels_));
    }

    void operator()(const std::uint8_t* samples) {
        if (as_decoded_) {
            sink_(samples);
            return;
        }
        std::uint8_t* out = converted_.data();
        if (out_channels_ == 1) {
            if (bytes_ == 2)
                convert_row<1>(reinterpret_cast<const std::uint16_t*>(samples), width_, channels_, out);
            else
                convert_row<1>(samples, width_, channels_, out);
        } else {
            if (bytes_ == 2)
                convert_row<3>(reinterpret_cast<const std::uint16_t*>(samples), width_, channels_, out);
            else
                convert_row<3>(samples, width_, channels_, out);
        }
        sink_(out);
    }

private:
    int width_;
    int channels_;
    int bytes_;
    int out_channels_;
    bool as_decoded_ = false;
    const PixelRowSink& sink_;
    std::vector<std::uint8_t> converted_;
};

// ---- plain files, inflated by libdeflate ----------------------------------------------------------
//
// libpng inflates with zlib and undoes the row filters one byte at a time, which costs most of a
// large PNG's decode. An 8-bit grey, grey-and-alpha, RGB or RGBA file that is not interlaced and
// has no palette, transparency chunk or gamma chunk (with alpha) is read whole, its pixel data
// inflated by libdeflate at once and its rows unfiltered here: the same samples, as the format
// defines them exactly. Anything else about a file, or anything unusual in it (a bad checksum, a
// chunk this reader does not know that a decoder must, data left over), leaves it to libpng.

std::uint32_t big_endian(const std::uint8_t* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           std::uint32_t{bytes[3]};
}

struct PlainPng {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int channels = 0;
    std::vector<std::uint8_t> compressed;  // the pixel data chunks, joined
};

int plain_channels(int colour_type) {
    switch (colour_type) {
        case PNG_COLOR_TYPE_GRAY: return 1;
        case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
        case PNG_COLOR_TYPE_RGB: return 3;
        case PNG_COLOR_TYPE_RGBA: return 4;
        default: return 0;
    }
}

// The file's chunks when it is a plain file this reader takes; none otherwise.
std::optional<PlainPng> plain_png_chunks(const std::vector<std::uint8_t>& file) {
    constexpr std::size_t signature = 8;
    if (file.size() < signature + 25 || png_sig_cmp(file.data(), 0, 8) != 0) return std::nullopt;
    PlainPng plain;
    bool header = false, data = false, data_ended = false, end = false, alpha = false;
    for (std::size_t at = signature; !end;) {
        if (file.size() - at < 12) return std::nullopt;
        const std::uint32_t length = big_endian(&file[at]);
        if (length > 0x7fffffffu || file.size() - at - 12 < length) return std::nullopt;
        const std::uint8_t* type = &file[at + 4];
        const std::uint8_t* body = type + 4;
        if (libdeflate_crc32(0, type, std::size_t{length} + 4) != big_endian(body + length)) return std::nullopt;
        const auto is = [&](const char* name) { return std::memcmp(type, name, 4) == 0; };
        if (!header) {
            // The header first: 8-bit, a plain colour type, no interlacing.
            if (!is("IHDR") || length != 13) return std::nullopt;
            plain.width = big_endian(body);
            plain.height = big_endian(body + 4);
            plain.channels = plain_channels(body[9]);
            if (plain.width == 0 || plain.height == 0 || plain.width > 0x7fffffffu || plain.height > 0x7fffffffu ||
                body[8] != 8 || plain.channels == 0 || body[10] != 0 || body[11] != 0 || body[12] != 0)
                return std::nullopt;
            alpha = plain.channels == 2 || plain.channels == 4;
            header = true;
        } else if (is("IDAT")) {
            // Pixel data chunks follow each other.
            if (data_ended) return std::nullopt;
            plain.compressed.insert(plain.compressed.end(), body, body + length);
            data = true;
        } else if (is("IEND")) {
            if (!data || length != 0) return std::nullopt;
            end = true;
        } else {
            if (data) data_ended = true;
            // A palette or transparency changes the samples; a gamma chunk with alpha sends the
            // file to the image module; a critical chunk of another kind is libpng's to judge.
            if (is("PLTE") || is("tRNS") || (alpha && is("gAMA")) || (type[0] & 0x20) == 0) return std::nullopt;
        }
        at += std::size_t{length} + 12;
    }
    return plain;
}

// The row filters, each undone in place for pixels of `Bpp` bytes, given the row above (after its
// own filter was undone; zeros above the first). The left pixel and the one above it stay in
// registers: read back from the row just written, each byte would wait for its own store.
using Bytes16 = std::uint8_t __attribute__((vector_size(16), aligned(1), may_alias));

template <int Bpp>
[[gnu::noinline]] void undo_sub(std::uint8_t* row, std::size_t row_bytes) {
    std::uint8_t left[Bpp];
#pragma GCC unroll 4
    for (int k = 0; k < Bpp; ++k) left[k] = row[k];
    for (std::size_t i = Bpp; i < row_bytes; i += Bpp)
#pragma GCC unroll 4
        for (int k = 0; k < Bpp; ++k) left[k] = row[i + k] = static_cast<std::uint8_t>(row[i + k] + left[k]);
}

void undo_up(std::uint8_t* row, const std::uint8_t* prior, std::size_t row_bytes) {
    std::size_t i = 0;
    for (; i + 16 <= row_bytes; i += 16)
        *reinterpret_cast<Bytes16*>(row + i) += *reinterpret_cast<const Bytes16*>(prior + i);
    for (; i < row_bytes; ++i) row[i] = static_cast<std::uint8_t>(row[i] + prior[i]);
}

template <int Bpp>
[[gnu::noinline]] void undo_average(std::uint8_t* row, const std::uint8_t* prior, std::size_t row_bytes) {
    unsigned left[Bpp];
#pragma GCC unroll 4
    for (int k = 0; k < Bpp; ++k) left[k] = row[k] = static_cast<std::uint8_t>(row[k] + (prior[k] >> 1));
    for (std::size_t i = Bpp; i < row_bytes; i += Bpp)
#pragma GCC unroll 4
        for (int k = 0; k < Bpp; ++k)
            left[k] = row[i + k] = static_cast<std::uint8_t>(row[i + k] + ((left[k] + prior[i + k]) >> 1));
}

// The Paeth predictor of a byte from its left (a), upper (b) and upper-left (c) neighbours, as
// two selections without a branch.
inline int paeth_predictor(int a, int b, int c) {
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    const int b_or_c = pb <= pc ? b : c;
    return (pa <= pb) & (pa <= pc) ? a : b_or_c;
}

template <int Bpp>
[[gnu::noinline]] void undo_paeth(std::uint8_t* row, const std::uint8_t* prior, std::size_t row_bytes) {
    int left[Bpp], up_left[Bpp];
#pragma GCC unroll 4
    for (int k = 0; k < Bpp; ++k) {
        left[k] = row[k] = static_cast<std::uint8_t>(row[k] + prior[k]);
        up_left[k] = prior[k];
    }
    for (std::size_t i = Bpp; i < row_bytes; i += Bpp)
#pragma GCC unroll 4
        for (int k = 0; k < Bpp; ++k) {
            const int up = prior[i + k];
            left[k] = row[i + k] = static_cast<std::uint8_t>(row[i + k] + paeth_predictor(left[k], up, up_left[k]));
            up_left[k] = up;
        }
}

// Undoes the row filters of `height` rows of a filter byte and `row_bytes` samples in place;
// false for an unknown filter.
template <int Bpp>
bool unfilter_rows(std::uint8_t* data, std::size_t row_bytes, std::uint32_t height) {
    std::vector<std::uint8_t> zero(row_bytes, 0);
    const std::uint8_t* prior = zero.data();
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* row = data + 1;
        switch (data[0]) {
            case 0: break;
            case 1: undo_sub<Bpp>(row, row_bytes); break;
            case 2: undo_up(row, prior, row_bytes); break;
            case 3: undo_average<Bpp>(row, prior, row_bytes); break;
            case 4: undo_paeth<Bpp>(row, prior, row_bytes); break;
            default: return false;
        }
        prior = row;
        data += row_bytes + 1;
    }
    return true;
}

// The plain road: none when it does not take the file (libpng reads it then from its start).
std::optional<std::expected<void, PngDecodeFailure>> decode_plain_png(std::FILE* file, const PngFormatCheck& check,
                                                                      const PngRowOptions& options,
                                                                      const PixelRowSink& sink) {
    struct stat info {};
    if (::fstat(::fileno(file), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0 ||
        static_cast<std::uint64_t>(info.st_size) > plain_png_max_bytes)
        return std::nullopt;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size));
    if (std::fread(bytes.data(), 1, bytes.size(), file) != bytes.size()) return std::nullopt;
    auto plain = plain_png_chunks(bytes);
    bytes = {};
    if (!plain) return std::nullopt;
    const std::size_t row_bytes = std::size_t{plain->width} * static_cast<std::size_t>(plain->channels);
    if (row_bytes + 1 > plain_png_max_bytes / plain->height) return std::nullopt;
    const std::size_t inflated_bytes = (row_bytes + 1) * plain->height;
    const auto inflated = std::make_unique_for_overwrite<std::uint8_t[]>(inflated_bytes);
    const std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> inflater(
        libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
    if (!inflater) return std::nullopt;
    std::size_t used_in = 0, used_out = 0;
    // All of the data and exactly the picture's rows, else libpng judges the file.
    if (libdeflate_zlib_decompress_ex(inflater.get(), plain->compressed.data(), plain->compressed.size(),
                                      inflated.get(), inflated_bytes, &used_in, &used_out) != LIBDEFLATE_SUCCESS ||
        used_in != plain->compressed.size() || used_out != inflated_bytes)
        return std::nullopt;
    bool known = false;
    switch (plain->channels) {
        case 1: known = unfilter_rows<1>(inflated.get(), row_bytes, plain->height); break;
        case 2: known = unfilter_rows<2>(inflated.get(), row_bytes, plain->height); break;
        case 3: known = unfilter_rows<3>(inflated.get(), row_bytes, plain->height); break;
        default: known = unfilter_rows<4>(inflated.get(), row_bytes, plain->height); break;
    }
    if (!known) return std::nullopt;
    if (auto refusal = check(ImageFormat{static_cast<int>(plain->width), static_cast<int>(plain->height),
                                         plain->channels, 1, false}))
        return std::unexpected(PngDecodeFailure{std::move(*refusal)});
    RowHandout hand_out(static_cast<int>(plain->width), plain->channels, 1, options.keep_grey, sink);
    for (std::uint32_t y = 0; y < plain->height; ++y) hand_out(inflated.get() + (row_bytes + 1) * y + 1);
    return std::expected<void, PngDecodeFailure>{};
}
}  // namespace

bool is_png_signature(const unsigned char* bytes, std::size_t count) {
    return count >= 8 && png_sig_cmp(bytes, 0, 8) == 0;
}

std::expected<void, PngDecodeFailure> decode_png_rows(std::FILE* file, const PngFormatCheck& check,
                                                      const PngRowOptions& options, const PixelRowSink& sink) {
    if (options.plain_by_libdeflate && options.to_the_end) {
        if (auto plain = decode_plain_png(file, check, options, sink)) {
            if (options.read_plain != nullptr) *options.read_plain = true;
            return std::move(*plain);
        }
        if (std::fseek(file, 0, SEEK_SET) != 0) return std::unexpected(PngDecodeFailure{"无法读取 PNG 文件"});
    }
    if (options.read_plain != nullptr) *options.read_plain = false;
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
    auto hand_out = std::make_unique<std::optional<RowHandout>>();
    auto whole = std::make_unique<std::vector<std::uint8_t>>();
    auto refusal = std::make_unique<std::optional<std::string>>();
    auto row_pointers = std::make_unique<std::vector<png_bytep>>();
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return std::unexpected(PngDecodeFailure{errors.message});
    }
    png_init_io(png, file);
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_read_info(png, info);
    const int colour_type = png_get_color_type(png, info);
    const int depth = png_get_bit_depth(png, info);
    if (colour_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colour_type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    if (depth == 16) png_set_swap(png);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const auto width = png_get_image_width(png, info);
    const auto height = png_get_image_height(png, info);
    const int channels = png_get_channels(png, info);
    const int bytes = png_get_bit_depth(png, info) == 16 ? 2 : 1;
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
    hand_out->emplace(static_cast<int>(width), channels, bytes, options.keep_grey, sink);
    const std::size_t row_bytes = png_get_rowbytes(png, info);
    if (passes == 1) {
        // Row by row: only one row of samples is held.
        row->resize(row_bytes + 16);
        for (std::uint32_t y = 0; y < height; ++y) {
            png_read_row(png, row->data(), nullptr);
            (**hand_out)(row->data());
        }
    } else {
        // An interlaced file fills every row in several passes: it is held whole first.
        whole->resize(row_bytes * height);
        row_pointers->resize(height);
        for (std::uint32_t y = 0; y < height; ++y) (*row_pointers)[y] = whole->data() + row_bytes * y;
        png_read_image(png, row_pointers->data());
        for (std::uint32_t y = 0; y < height; ++y) (**hand_out)((*row_pointers)[y]);
    }
    // What follows the pixels (text chunks, the end marker) is of no interest unless asked for.
    if (options.to_the_end) png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return {};
}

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
