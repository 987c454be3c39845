/*
 * Decodes JPEG data with libjpeg into 8-bit RGB or grey rows, from an open file, a path or bytes
 * in memory. Each decoding entry point prepares a source and ends in decode_rows_from, which reads
 * the header, lets a planner refuse the picture or choose a scale, and then passes converted rows
 * to a sink. decode_from is the layer that gathers those rows into one picture. Fatal libjpeg
 * errors leave the library by a long jump back into decode_rows_from, which turns them into a
 * returned failure. Samples that are already decoded take a separate path, jpeg_pixels_to_rgb,
 * which shares the CMYK conversion.
 */
#include "preview/files/jpeg_decode.hpp"

// libjpeg's headers need the standard I/O types first.
#include <cstdio>
#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <optional>
#include <system_error>
#include <vector>

#include "preview/files/jpeg_errors.hpp"

namespace vantorel::preview {

namespace {

constexpr std::size_t jpeg_read_buffer_bytes = 8'192;
// Used both when a decode ends before the last row and when a sample buffer does not match its
// stated size.
constexpr std::string_view wrong_length_message = "JPEG 解码结果尺寸不正确";

// A source manager reading a file through a fixed buffer.
struct FileSource {
    // Must stay the first member: libjpeg stores only a pointer to the manager, and the callbacks
    // cast that pointer back to the whole FileSource.
    jpeg_source_mgr manager{};
    std::FILE* file = nullptr;
    // Set once the buffer has been filled, which separates an empty file from one that ends early.
    bool started = false;
    JOCTET buffer[jpeg_read_buffer_bytes];
};

void file_init_source(j_decompress_ptr info) { reinterpret_cast<FileSource*>(info->src)->started = false; }

// Refills the whole buffer and resets the manager's pointer and count. It returns TRUE whenever it
// returns, so the decoder is never suspended waiting for input.
boolean file_fill_input_buffer(j_decompress_ptr info) {
    auto* source = reinterpret_cast<FileSource*>(info->src);
    std::size_t count = std::fread(source->buffer, 1, jpeg_read_buffer_bytes, source->file);
    if (count == 0) {
        // ERREXIT does not return: an empty file leaves through the error handler's jump. After at
        // least one successful read, the end of the file is only a warning.
        if (!source->started) ERREXIT(info, JERR_INPUT_EMPTY);
        WARNMS(info, JWRN_JPEG_EOF);
        // An end-of-image marker lets the decoder finish a file cut short.
        source->buffer[0] = 0xFF;
        source->buffer[1] = JPEG_EOI;
        count = 2;
    }
    source->manager.next_input_byte = source->buffer;
    source->manager.bytes_in_buffer = count;
    source->started = true;
    return TRUE;
}

// Skips by consuming the buffer and refilling it as often as needed. With 3,000 bytes buffered and
// 10,000 to skip, 7,000 remain after the first round; a full refill of 8,192 then covers them and
// leaves 1,192 unread. Past the end of the file each refill still supplies two bytes, so the loop
// ends.
void file_skip_input_data(j_decompress_ptr info, long count) {
    if (count <= 0) return;
    auto* manager = info->src;
    while (count > static_cast<long>(manager->bytes_in_buffer)) {
        count -= static_cast<long>(manager->bytes_in_buffer);
        (void)file_fill_input_buffer(info);  // always TRUE: an end of file yields an EOI marker
    }
    manager->next_input_byte += count;
    manager->bytes_in_buffer -= static_cast<std::size_t>(count);
}

// libjpeg requires this callback, but the file belongs to the caller, so there is nothing to
// release.
void file_term_source(j_decompress_ptr) {}

struct FileCloser {
    void operator()(std::FILE* file) const { (void)std::fclose(file); }  // read-only: nothing to flush
};

using AttachSource = void (*)(j_decompress_ptr, void*);

// 255 × (1 − (C/255 × (1 − K/255) + K/255)) is (255 − C) × (255 − K) / 255: in integers it
// truncates exactly, where floating point lands a hair below whole values (152.99… for 153).
// Adobe's CMYK JPEGs store inverted values (255 means no ink): `inverted` turns them back first.
void cmyk_row_to_rgb(const std::uint8_t* in, std::size_t pixels, bool inverted, std::uint8_t* out) {
    // XOR with 255 equals 255 − v for a byte, so 200 becomes 55; XOR with 0 leaves it alone. One
    // expression thus serves both conventions without a branch per pixel.
    const unsigned flip = inverted ? 255u : 0u;
    for (std::size_t i = 0; i < pixels; ++i, in += 4) {
        // The light that black lets through. For an inverted pixel with C stored as 204 and K as
        // 255, the flip gives C = 51 and K = 0, so white is 255 and red comes out as 204 × 255 /
        // 255 = 204.
        const unsigned white = 255u - (in[3] ^ flip);
        for (int c = 0; c < 3; ++c) *out++ = static_cast<std::uint8_t>((255u - (in[c] ^ flip)) * white / 255u);
    }
}

// The rows of the picture; `started` is told the size they come at before the first.
// CMYK as the image module turns it into RGB: the stored values in floating point, multiplied
// by K, and back to 8 bits rounded half up.
void module_cmyk_row_to_rgb(const std::uint8_t* in, std::size_t pixels, std::uint8_t* out) {
    // Nothing is flipped here: the stored values count as light, with 255 meaning no ink. For C =
    // 200 and K = 128 the product is about 100.39, and adding 0.5 before truncation gives 100.
    // Reordering the float operations could move results that lie close to a half.
    constexpr float step = 1.0f / 255.0f;
    for (std::size_t i = 0; i < pixels; ++i, in += 4) {
        const float k = static_cast<float>(in[3]) * step;
        for (int c = 0; c < 3; ++c) {
            const float value = static_cast<float>(in[c]) * step * k;
            *out++ = static_cast<std::uint8_t>(std::clamp(value * 255.0f + 0.5f, 0.0f, 255.0f));
        }
    }
}

// The single decoding loop behind all entry points. The failure's second field is true when the
// header could not be read and false for anything later, including a refusal by the planner.
// `started` may be empty, while `planner` and `sink` must be callable.
std::expected<void, JpegDecodeFailure> decode_rows_from(AttachSource attach, void* context,
                                                        const JpegHeaderPlanner& planner,
                                                        const JpegRowOptions& options,
                                                        const std::function<void(PixelSize)>& started,
                                                        const PixelRowSink& sink) {
    jpeg_decompress_struct info{};
    JpegErrors errors;
    info.err = jpeg_jumping_errors(errors);
    // These live outside the region that jumps leave, because a long jump that skips a destructor
    // is undefined behaviour.
    std::vector<std::uint8_t> samples;
    std::vector<std::uint8_t> converted;
    std::vector<JSAMPROW> rows;
    std::optional<std::string> refusal;
    volatile bool header_read = false;  // read after a jump back
    // Returns zero when called directly and nonzero when the error handler jumps back, so this
    // block runs only after a fatal error. It must be in place before the first libjpeg call that
    // can fail, which is the create below.
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&info);
        return std::unexpected(JpegDecodeFailure{std::string(errors.message), !header_read});
    }
    jpeg_create_decompress(&info);
    // Set after the create, which builds the memory manager, and before any image data is read.
    info.mem->max_memory_to_use = static_cast<long>(jpeg_decode_memory_limit);
    // Also has to follow the create, which clears the struct and would wipe out a source set
    // earlier.
    attach(&info, context);
    // TRUE demands an actual image, so a stream holding only tables is an error.
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK || info.image_width == 0 || info.image_height == 0) {
        jpeg_destroy_decompress(&info);
        return std::unexpected(JpegDecodeFailure{"无法读取 JPEG 图片信息", true});
    }
    header_read = true;
    JpegPixels layout = JpegPixels::rgb;
    if (info.jpeg_color_space == JCS_GRAYSCALE) {
        // Grey stays at one channel through the decoder and is widened per row later, if at all.
        info.out_color_space = JCS_GRAYSCALE;
        layout = JpegPixels::grey8;
    } else if (info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK) {
        // libjpeg can turn YCCK into CMYK but neither into RGB, so the last step is done by the
        // row converters here.
        info.out_color_space = JCS_CMYK;
        layout = JpegPixels::cmyk;
    } else {
        info.out_color_space = JCS_RGB;
    }
    unsigned denominator = 1;
    {
        // Scoped: nothing with a destructor may be live across the decoder's jumps below.
        JpegDecodePlan plan = planner(info.image_width, info.image_height, layout == JpegPixels::grey8 ? 1 : 3);
        refusal = std::move(plan.refusal);
        denominator = plan.denominator;
    }
    if (refusal) {
        jpeg_destroy_decompress(&info);
        return std::unexpected(JpegDecodeFailure{std::move(*refusal), false});
    }
    info.scale_num = 1;
    // libjpeg rounds scaled sides up: 1,001 pixels at 1/8 become 126. From here on only the output
    // sizes are used, not the header's.
    info.scale_denom = denominator;
    jpeg_calc_output_dimensions(&info);
    jpeg_start_decompress(&info);
    // The output size is final by now and no row has been delivered, so the receiver can allocate
    // its storage.
    if (started) started({info.output_width, info.output_height});

    const bool adobe_inverted = layout == JpegPixels::cmyk && info.saw_Adobe_marker;
    // Rows that already have the wanted layout go to the sink straight from the decoder's buffer.
    // The others pass through `converted`. Both buffers are reused, so a sink must copy whatever
    // it wants to keep after it returns.
    const bool as_decoded = layout == JpegPixels::rgb || (layout == JpegPixels::grey8 && options.keep_grey);
    const std::size_t width = info.output_width;
    const std::size_t row_bytes = width * static_cast<std::size_t>(info.output_components);
    // The number of rows libjpeg recommends fetching per call, and at least one.
    rows.resize(static_cast<std::size_t>(std::max(info.rec_outbuf_height, 1)));
    samples.resize(row_bytes * rows.size());
    // The pointers aim into `samples`, which must not be resized after this. With 300 bytes per
    // row they start at 0, 300, 600 and so on.
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = samples.data() + i * row_bytes;
    if (!as_decoded) converted.resize(width * 3);
    while (info.output_scanline < info.output_height) {
        // Never asks for more rows than remain: with room for 4 and 8 of 10 rows done, the request
        // is for 2.
        const auto wanted = std::min<std::size_t>(rows.size(), info.output_height - info.output_scanline);
        const JDIMENSION got = jpeg_read_scanlines(&info, rows.data(), static_cast<JDIMENSION>(wanted));
        // No progress would otherwise repeat forever. The picture then counts as incomplete below.
        if (got == 0) break;
        for (std::size_t i = 0; i < got; ++i) {
            const std::uint8_t* row = rows[i];
            if (as_decoded) {
                sink(row);
                continue;
            }
            if (layout == JpegPixels::cmyk && options.module_cmyk) {
                module_cmyk_row_to_rgb(row, width, converted.data());
            } else if (layout == JpegPixels::cmyk) {
                cmyk_row_to_rgb(row, width, adobe_inverted, converted.data());
            } else {
                for (std::size_t x = 0; x < width; ++x)
                    converted[x * 3] = converted[x * 3 + 1] = converted[x * 3 + 2] = row[x];
            }
            sink(converted.data());
        }
    }
    // Checked first because jpeg_finish_decompress raises an error when rows are still unread.
    // Destroying the decoder without finishing is allowed at any stage.
    const bool complete = info.output_scanline == info.output_height;
    // What follows the image matters only to a strict decode.
    if (complete && options.strict) (void)jpeg_finish_decompress(&info);
    const bool warned = info.err->num_warnings > 0;
    // Formats the latest warning from the decoder's error state, so it has to run before the
    // decoder is destroyed.
    if (warned && options.strict) (*info.err->format_message)(reinterpret_cast<j_common_ptr>(&info), errors.message);
    jpeg_destroy_decompress(&info);
    // Too few rows fail in either mode and take precedence over warnings, which matter only to a
    // strict decode.
    if (!complete) return std::unexpected(JpegDecodeFailure{std::string(wrong_length_message), false});
    if (options.strict && warned) return std::unexpected(JpegDecodeFailure{std::string(errors.message), false});
    return {};
}

// Gathers the rows into one RGB picture. The size callback runs before the first row, so
// `row_bytes` is set by the time the sink uses it. Every row is copied as width × 3 bytes, so the
// default options passed here must not keep grey rows at one channel.
std::expected<RgbImage, JpegDecodeFailure> decode_from(AttachSource attach, void* context,
                                                       const JpegHeaderPlanner& planner) {
    RgbImage picture;
    std::size_t row_bytes = 0;
    auto decoded = decode_rows_from(
        attach, context, planner, {},
        [&](PixelSize size) {
            picture.size = size;
            row_bytes = std::size_t{size.width} * 3;
            // Reserved once, so appending rows does not reallocate: a 1000×750 picture takes 3,000
            // bytes per row and 2,250,000 in all.
            picture.pixels.reserve(row_bytes * size.height);
        },
        [&](const std::uint8_t* row) { picture.pixels.insert(picture.pixels.end(), row, row + row_bytes); });
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return picture;
}

// The scaled decode of `decode_jpeg_scaled`, its failures as their messages.
std::expected<RgbImage, std::string> decode_scaled_from(AttachSource attach, void* context, std::uint32_t min_edge) {
    // This planner never refuses; it only picks the scale from the header's size and ignores the
    // channel count.
    auto decoded = decode_from(attach, context, [min_edge](std::uint32_t width, std::uint32_t height, int) {
        return JpegDecodePlan{jpeg_scale_denominator(width, height, min_edge), std::nullopt};
    });
    if (!decoded) return std::unexpected(std::move(decoded.error().message));
    return std::move(*decoded);
}

// Borrowed pointers: both objects must outlive the decode, so the callers keep them in their own
// scope.
struct FileContext {
    std::FILE* file;
    FileSource* source;
};

void attach_file(j_decompress_ptr info, void* context) {
    auto* file = static_cast<FileContext*>(context);
    file->source->file = file->file;
    file->source->manager.init_source = file_init_source;
    file->source->manager.fill_input_buffer = file_fill_input_buffer;
    file->source->manager.skip_input_data = file_skip_input_data;
    file->source->manager.resync_to_restart = jpeg_resync_to_restart;
    file->source->manager.term_source = file_term_source;
    // An empty buffer makes libjpeg call the fill function on its first read.
    file->source->manager.bytes_in_buffer = 0;
    file->source->manager.next_input_byte = nullptr;
    info->src = &file->source->manager;
}

// The context is a pointer to the span itself. jpeg_mem_src reads the bytes where they are, so
// they must stay valid until the decode ends; an empty span makes it raise libjpeg's empty-input
// error.
void attach_bytes(j_decompress_ptr info, void* context) {
    const auto* bytes = static_cast<const std::span<const std::uint8_t>*>(context);
    jpeg_mem_src(info, bytes->data(), static_cast<unsigned long>(bytes->size()));
}

}  // namespace

// Picks the strongest reduction that keeps the longer side at or above `min_edge`. For 4000×3000
// and 800, 1/8 gives 500, which is too small, and 1/4 gives 1,000, so the answer is 4. If even
// half size is too small the picture is decoded in full, and a `min_edge` of 0 gives 8.
unsigned jpeg_scale_denominator(std::uint32_t width, std::uint32_t height, std::uint32_t min_edge) {
    for (const unsigned denominator : {8u, 4u, 2u}) {
        // Rounds up as libjpeg does, so the tested size is the one the decode will produce. JPEG
        // sides fit in 16 bits, so the sum cannot overflow for them.
        const std::uint32_t scaled_width = (width + denominator - 1) / denominator;
        const std::uint32_t scaled_height = (height + denominator - 1) / denominator;
        if (std::max(scaled_width, scaled_height) >= min_edge) return denominator;
    }
    return 1;
}

std::expected<RgbImage, std::string> decode_jpeg_scaled(const std::filesystem::path& path, std::uint32_t min_edge) {
    const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    // errno is read before any other call that could change it.
    if (!file) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    const auto source = std::make_unique<FileSource>();
    FileContext context{file.get(), source.get()};
    return decode_scaled_from(attach_file, &context, min_edge);
}

std::expected<RgbImage, std::string> decode_jpeg_scaled(std::span<const std::uint8_t> bytes, std::uint32_t min_edge) {
    return decode_scaled_from(attach_bytes, &bytes, min_edge);
}

// The start-of-image marker FF D8 followed by the FF that opens the next marker. The count is
// tested first, so shorter input is rejected without touching its bytes.
bool is_jpeg_signature(const unsigned char* bytes, std::size_t count) {
    return count >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

// Reads from the file's current position and leaves closing to the caller. Input is taken in whole
// buffers, so afterwards the position may lie beyond the end of the JPEG data.
std::expected<RgbImage, JpegDecodeFailure> decode_jpeg_planned(std::FILE* file, const JpegHeaderPlanner& planner) {
    const auto source = std::make_unique<FileSource>();
    FileContext context{file, source.get()};
    return decode_from(attach_file, &context, planner);
}

// Streams rows without holding the whole picture. No size callback is passed, so the caller has to
// work out the row width from what its planner was given and the scale it chose.
std::expected<void, JpegDecodeFailure> decode_jpeg_rows(std::FILE* file, const JpegHeaderPlanner& planner,
                                                        const JpegRowOptions& options, const PixelRowSink& sink) {
    const auto source = std::make_unique<FileSource>();
    FileContext context{file, source.get()};
    return decode_rows_from(attach_file, &context, planner, options, {}, sink);
}

std::expected<RgbImage, std::string> jpeg_pixels_to_rgb(JpegPixels layout, std::uint32_t width, std::uint32_t height,
                                                        std::span<const std::uint8_t> samples) {
    // Widened before multiplying, as the product of two 32-bit sides can exceed 32 bits.
    const std::size_t pixels = static_cast<std::size_t>(width) * height;
    const std::size_t bytes_per_pixel = layout == JpegPixels::grey8    ? 1
                                        : layout == JpegPixels::grey16 ? 2
                                        : layout == JpegPixels::rgb    ? 3
                                                                       : 4;
    // The match must be exact, because the loops below index by pixel count alone. A 2×3 CMYK
    // picture needs 2 × 3 × 4 = 24 bytes.
    if (samples.size() != pixels * bytes_per_pixel) return std::unexpected(std::string(wrong_length_message));
    RgbImage picture{{width, height}, std::vector<std::uint8_t>(pixels * 3)};
    std::uint8_t* out = picture.pixels.data();
    const std::uint8_t* in = samples.data();
    switch (layout) {
    case JpegPixels::rgb:
        std::copy(samples.begin(), samples.end(), out);
        break;
    case JpegPixels::grey8:
    case JpegPixels::grey16:
        // Takes the last byte of each sample. For 8-bit grey that is the sample itself; for 16-bit
        // it is the high byte of a little-endian value, so 0xABCD, stored as CD AB, gives AB.
        for (std::size_t i = 0; i < pixels; ++i, in += bytes_per_pixel, out += 3)
            out[0] = out[1] = out[2] = in[bytes_per_pixel - 1];
        break;
    case JpegPixels::cmyk:
        // Not inverted: 0 means no ink here, so four zero bytes become white.
        cmyk_row_to_rgb(in, pixels, false, out);
        break;
    }
    return picture;
}

}  // namespace vantorel::preview
