// The look-alike fingerprint of PNG and JPEG files, decoded by libpng and libjpeg row by row into
// the resize, against the fingerprint of the same files decoded whole by the image module, as the
// check always made it: the same 64 bits, the same aspect ratio, the same files passed over.
#include "search/difference_hash.hpp"

// libjpeg's header needs the standard I/O types first.
#include <cstdio>
#include <jpeglib.h>
#include <png.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "preview/files/image_library.hpp"
#include "preview/files/jpeg_decode.hpp"
#include "preview/files/png_decode.hpp"
#include "support/scratch_dir.hpp"

namespace vantorel::search {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

// ---- the old road, as the check has always taken it -------------------------------------------------

struct Decoded {
    int width = 0;
    int height = 0;
    // The module's road stores 1 or 3 here: alpha has no channel of its own, so grey with alpha
    // counts as 1 and RGBA as 3.
    int channels = 0;
    // Rows from the top down with no padding, width × channels bytes each. Both roads fill it this
    // way, so two pictures can be compared byte for byte.
    std::vector<std::uint8_t> pixels;
};

// The image module's decode: the file opened by its content, read whole as 8-bit values of one
// channel (grey, with or without alpha) or three.
std::optional<Decoded> module_pixels(const fs::path& path) {
    auto opened = preview::open_image_file(path);
    if (!opened) return std::nullopt;
    const auto format = opened->reader->format();
    // The format's own channel count is folded: 1 and 2 become 1, 3 and 4 become 3. The buffer
    // below is sized by the folded count, and read_u8 is asked for the same one; the two must
    // agree. A 333 × 251 RGBA file thus needs 333 × 251 × 3 = 250,749 bytes.
    Decoded decoded{format.width, format.height, format.channels >= 3 ? 3 : 1, {}};
    decoded.pixels.resize(static_cast<std::size_t>(decoded.width) * static_cast<std::size_t>(decoded.height) *
                          static_cast<std::size_t>(decoded.channels));
    // A read that fails part of the way throws away the whole buffer, so a half-decoded picture
    // never becomes the expected answer.
    if (!opened->reader->read_u8(decoded.channels, decoded.pixels.data())) return std::nullopt;
    return decoded;
}

// The expected answer for every comparison below: the hash is taken over the complete buffer, the
// ratio from the stored dimensions. It is empty when the file cannot be opened or its pixels
// cannot be read.
std::optional<ImageFingerprint> module_fingerprint(const fs::path& path) {
    const auto decoded = module_pixels(path);
    if (!decoded) return std::nullopt;
    return ImageFingerprint{
        difference_hash_of_pixels(decoded->width, decoded->height, decoded->channels, decoded->pixels.data()),
        image_aspect_ratio(decoded->width, decoded->height)};
}

// ---- the rows the new road decodes ---------------------------------------------------------------

struct FileCloser {
    // unique_ptr calls its deleter only for a non-null pointer, so a failed fopen never reaches
    // fclose.
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// The rows libpng or libjpeg gives the fingerprint (grey kept, strict), all of them; none when
// the decoder refuses the file.
std::optional<Decoded> row_pixels(const fs::path& path) {
    const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) return std::nullopt;
    // Eight bytes are enough for the PNG signature, and the decoder is chosen by them, not by the
    // file's extension. A shorter file gives a smaller count, which goes to the signature checks
    // along with the bytes.
    unsigned char start[8] = {};
    const std::size_t read = std::fread(start, 1, sizeof start, file.get());
    // The decoders get the bare FILE and are not told that bytes were taken from it, so it has to
    // stand at the start again.
    std::fseek(file.get(), 0, SEEK_SET);
    Decoded decoded;
    std::size_t row_bytes = 0;
    // The sink knows a row's length only through row_bytes, which begin sets. The header callback
    // therefore has to run before the first row; with row_bytes still 0 the rows would add
    // nothing. Rows are appended as they come, so they must come from the top down.
    const preview::PixelRowSink sink = [&](const std::uint8_t* row) {
        decoded.pixels.insert(decoded.pixels.end(), row, row + row_bytes);
    };
    const auto begin = [&](int width, int height, int channels) {
        // Replacing the whole struct also empties the pixel vector, so the rows that follow start
        // a new picture.
        decoded = {width, height, channels, {}};
        row_bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
    };
    if (preview::is_jpeg_signature(start, read)) {
        const auto rows = preview::decode_jpeg_rows(
            file.get(),
            [&](std::uint32_t width, std::uint32_t height, int channels) {
                begin(static_cast<int>(width), static_cast<int>(height), channels);
                return preview::JpegDecodePlan{};
            },
            {.keep_grey = true, .strict = true, .module_cmyk = true}, sink);
        // Rows may have reached the sink before the decoder gave up; they are dropped with the
        // local Decoded.
        if (!rows) return std::nullopt;
    } else if (preview::is_png_signature(start, read)) {
        const auto rows = preview::decode_png_rows(
            file.get(),
            [&](const preview::ImageFormat& format) {
                // The same folding as in module_pixels, so the channel counts and the row lengths
                // of the two roads can be compared.
                begin(format.width, format.height, format.channels >= 3 ? 3 : 1);
                return std::optional<std::string>();
            },
            {.keep_grey = true, .to_the_end = true}, sink);
        if (!rows) return std::nullopt;
    } else {
        return std::nullopt;
    }
    return decoded;
}

// ---- generated PNG files -------------------------------------------------------------------------

struct PngLayout {
    // png_layouts fills these fields by position, so their order is part of that table: a field
    // put in the middle would shift the flags of every entry that sets later ones.
    std::string name;
    int colour_type = PNG_COLOR_TYPE_RGB;
    // Bits per sample, or per palette index; a palette gets 1 << depth entries.
    int depth = 8;
    bool transparency = false;  // a tRNS chunk
    bool interlaced = false;
    bool srgb = false;
    bool gamma = false;          // a gAMA chunk of 1/2.2
    bool text_after = false;     // a text chunk after the pixels
};

// Values that change little from one pixel to the next, with noise: a change of one step in any
// value flips bits of a small picture's hash.
int smooth_value(std::mt19937& random, int x, int y, int c, int width, int height, int top) {
    // A ramp across the row, half a ramp down the picture and a fixed step per channel, wrapped
    // into 0..top. With width 10, height 8 and top 255, the value at x 5, y 4, c 1 is 127 + 63 +
    // 51 = 241. The max calls keep the divisors above zero.
    const int base = (x * top / std::max(1, width) + y * top / std::max(1, 2 * height) + c * top / 5) % (top + 1);
    // The noise is -1, 0 or 1, so 241 becomes 240 to 242. The clamp keeps it from leaving the
    // range at either end, which would not fit the sample's bits. Each call draws exactly one
    // number, so a seed gives the same picture again.
    return std::clamp(base + static_cast<int>(random() % 3) - 1, 0, top);
}

// Writes one PNG whose content depends only on the layout, the size and the seed. The ASSERT
// macros need a void function and leave only this one: after a failure here the calling test still
// goes on.
void write_png(const fs::path& file, const PngLayout& layout, int width, int height, unsigned seed) {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // No error handlers were given, so libpng reports an error by jumping back to this point with
    // a nonzero value, which becomes a failed assertion.
    ASSERT_EQ(setjmp(png_jmpbuf(png)), 0);
    png_init_io(png, out);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), layout.depth,
                 layout.colour_type, layout.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    std::mt19937 random(seed);
    std::vector<png_color> palette;
    // A palette is full for its depth, 16 entries at depth 4. For the other colour types the count
    // is 0, and the code below also uses that to tell them apart.
    const int entries = layout.colour_type == PNG_COLOR_TYPE_PALETTE ? 1 << layout.depth : 0;
    // Red climbs evenly from 0 to 255, at depth 2 as 0, 85, 170, 255; green is random and blue
    // falls by one per entry. Neighbouring indices can therefore have quite different colours.
    for (int i = 0; i < entries; ++i)
        palette.push_back({static_cast<png_byte>(i * 255 / std::max(1, entries - 1)),
                           static_cast<png_byte>(random() % 256), static_cast<png_byte>(255 - i)});
    if (entries > 0) png_set_PLTE(png, info, palette.data(), entries);
    std::array<png_byte, 256> alphas{};
    for (auto& alpha : alphas) alpha = static_cast<png_byte>(random() % 256);
    // Whatever the seed, one palette entry is fully transparent.
    alphas[0] = 0;
    png_color_16 transparent{};
    // The largest sample value: 65535 at 16 bits, 255 at 8, 15 at 4, 1 at 1. For a palette it is
    // also the last index, so no pixel can point past the palette.
    const int top = layout.depth == 16 ? 65535 : (1 << std::min(layout.depth, 8)) - 1;
    // One third of the range, 85 at 8 bits and 21845 at 16. The pixel loop writes the same value
    // into some pixels, so that the transparent colour does occur in the picture.
    transparent.gray = transparent.red = transparent.green = transparent.blue = static_cast<png_uint_16>(top / 3);
    // One call serves both kinds of tRNS chunk: a palette takes the list of alphas, one per entry,
    // while grey and RGB have a count of 0 and take the single colour.
    if (layout.transparency) png_set_tRNS(png, info, alphas.data(), entries, &transparent);
    if (layout.srgb) png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
    if (layout.gamma) png_set_gAMA(png, info, 1.0 / 2.2);
    // The palette, tRNS, sRGB and gAMA chunks have to be set by now, as this call writes them out.
    // The swap and packing below come after it because they change how the rows are taken in, not
    // what the header says.
    png_write_info(png, info);
    // PNG stores 16-bit samples with the high byte first. The rows below hold them in the
    // machine's own order, and the swap suits a little-endian machine.
    if (layout.depth == 16) png_set_swap(png);
    // The rows below keep one sample per byte even at 1, 2 or 4 bits; libpng packs them together
    // as it writes.
    if (layout.depth < 8) png_set_packing(png);
    const int channels = png_get_channels(png, info);
    const bool alpha = layout.colour_type == PNG_COLOR_TYPE_RGBA || layout.colour_type == PNG_COLOR_TYPE_GRAY_ALPHA;
    const int sample_bytes = layout.depth == 16 ? 2 : 1;
    // All rows are kept until the end, because png_write_image takes the whole picture at once and
    // goes over it several times when it is interlaced.
    std::vector<std::vector<png_byte>> rows(static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        auto& row = rows[static_cast<std::size_t>(y)];
        row.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(channels * sample_bytes));
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c) {
                int value = smooth_value(random, x, y, c, width, height, top);
                // Alpha of every kind: none, full, and between.
                if (alpha && c == channels - 1) value = (x + y) % 5 == 0 ? 0 : (x + y) % 5 == 1 ? top : static_cast<int>(random() % (top + 1));
                // Some pixels of the transparent colour.
                if (layout.transparency && entries == 0 && (x * 7 + y) % 9 == 0) value = top / 3;
                // The byte offset of one sample in its row. In 16-bit RGBA, channel 1 of pixel 2
                // is at (2 × 4 + 1) × 2 = 18.
                const std::size_t at = (static_cast<std::size_t>(x) * static_cast<std::size_t>(channels) +
                                        static_cast<std::size_t>(c)) * static_cast<std::size_t>(sample_bytes);
                if (sample_bytes == 2) {
                    const auto wide = static_cast<std::uint16_t>(value);
                    // Copied as bytes, since the row is a plain byte buffer; this leaves the
                    // sample in machine order, as the swap set above expects.
                    std::memcpy(&row[at], &wide, 2);
                } else {
                    row[at] = static_cast<png_byte>(value);
                }
            }
    }
    // Taken only once every row has its final size, since a later resize could move its data and
    // leave a dangling pointer.
    std::vector<png_bytep> pointers;
    for (auto& row : rows) pointers.push_back(row.data());
    png_write_image(png, pointers.data());
    // The text is attached after png_write_info has run, so it is png_write_end that writes it,
    // behind the pixels. It stays uncompressed, which lets the damaged-file test find its words in
    // the file's bytes.
    if (layout.text_after) {
        png_text text{};
        text.compression = PNG_TEXT_COMPRESSION_NONE;
        text.key = const_cast<char*>("Comment");
        text.text = const_cast<char*>("written after the pixels");
        png_set_text(png, info, &text, 1);
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    std::fclose(out);
}

// Exactly two entries, rgba8-gamma and grey-alpha8-gamma, have alpha and a gamma chunk but no sRGB
// chunk. The PNG test counts on that number, so another such entry means changing its expectations
// too.
std::vector<PngLayout> png_layouts() {
    std::vector<PngLayout> layouts = {
        {"grey1", PNG_COLOR_TYPE_GRAY, 1},
        {"grey2", PNG_COLOR_TYPE_GRAY, 2},
        {"grey4", PNG_COLOR_TYPE_GRAY, 4},
        {"grey8", PNG_COLOR_TYPE_GRAY, 8},
        {"grey16", PNG_COLOR_TYPE_GRAY, 16},
        {"grey8-trns", PNG_COLOR_TYPE_GRAY, 8, true},
        {"grey16-trns", PNG_COLOR_TYPE_GRAY, 16, true},
        {"grey-alpha8", PNG_COLOR_TYPE_GRAY_ALPHA, 8},
        {"grey-alpha16", PNG_COLOR_TYPE_GRAY_ALPHA, 16},
        {"rgb8", PNG_COLOR_TYPE_RGB, 8},
        {"rgb16", PNG_COLOR_TYPE_RGB, 16},
        {"rgb8-trns", PNG_COLOR_TYPE_RGB, 8, true},
        {"rgba8", PNG_COLOR_TYPE_RGBA, 8},
        {"rgba16", PNG_COLOR_TYPE_RGBA, 16},
        {"palette1", PNG_COLOR_TYPE_PALETTE, 1},
        {"palette2", PNG_COLOR_TYPE_PALETTE, 2},
        {"palette4", PNG_COLOR_TYPE_PALETTE, 4},
        {"palette8", PNG_COLOR_TYPE_PALETTE, 8},
        {"palette8-trns", PNG_COLOR_TYPE_PALETTE, 8, true},
        {"rgb8-interlaced", PNG_COLOR_TYPE_RGB, 8, false, true},
        {"rgba16-interlaced", PNG_COLOR_TYPE_RGBA, 16, false, true},
        {"grey-alpha8-interlaced", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, true},
        {"palette4-trns-interlaced", PNG_COLOR_TYPE_PALETTE, 4, true, true},
        {"rgba8-srgb", PNG_COLOR_TYPE_RGBA, 8, false, false, true},
        {"rgba8-srgb-gamma", PNG_COLOR_TYPE_RGBA, 8, false, false, true, true},
        {"rgb8-gamma", PNG_COLOR_TYPE_RGB, 8, false, false, false, true},
        {"rgba8-gamma", PNG_COLOR_TYPE_RGBA, 8, false, false, false, true},
        {"grey-alpha8-gamma", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, false, false, true},
    };
    PngLayout text_after{"rgb8-text-after", PNG_COLOR_TYPE_RGB, 8};
    text_after.text_after = true;
    layouts.push_back(text_after);
    return layouts;
}

// ---- generated JPEG files ------------------------------------------------------------------------

struct JpegLayout {
    // jpeg_layouts names the fields it sets, and designated initialisers must follow the order of
    // declaration, so moving a field can break that table.
    std::string name;
    J_COLOR_SPACE input = JCS_RGB;   // what the samples are
    J_COLOR_SPACE stored = JCS_YCbCr;  // what the file keeps
    // The other components keep libjpeg's own factors, so with YCbCr 2 × 2 here means colour at
    // half the width and height (4:2:0), and 1 × 1 means full resolution. Layouts stored as grey
    // ignore both factors.
    int h_sampling = 2;              // of the first component
    int v_sampling = 2;
    bool progressive = false;
    bool arithmetic = false;
    // Counted in rows of MCUs, libjpeg's coding blocks, not in rows of pixels; 0 writes no restart
    // markers.
    unsigned restart_rows = 0;
    bool adobe_marker = true;
    int orientation = 0;  // an EXIF orientation tag when not 0
    int quality = 90;
};

struct JumpingErrors {
    // Has to stay the first member: libjpeg hands back only a pointer to the manager, and
    // jump_on_error casts it to the whole struct to reach the jump buffer.
    jpeg_error_mgr manager{};
    std::jmp_buf jump{};
};

// libjpeg does not expect error_exit to return, and its default handler ends the process. The jump
// goes back to the setjmp in encode_jpeg instead.
[[noreturn]] void jump_on_error(j_common_ptr info) { std::longjmp(reinterpret_cast<JumpingErrors*>(info->err)->jump, 1); }

// An EXIF block holding one orientation tag (big-endian TIFF).
std::vector<JOCTET> exif_orientation(int orientation) {
    // Offsets count from the two M bytes, so 8 is the place right behind the TIFF header. A SHORT
    // fills only the first two of the four value bytes, high byte first, which puts the
    // orientation in the second.
    return {'E', 'x', 'i', 'f', 0, 0,                   // EXIF header
            'M', 'M', 0, 42, 0, 0, 0, 8,                // TIFF header, first directory at 8
            0, 1,                                       // one entry
            0x01, 0x12, 0, 3, 0, 0, 0, 1,               // Orientation, SHORT, one value
            0, static_cast<JOCTET>(orientation), 0, 0,  // the value
            0, 0, 0, 0};                                // no next directory
}

// Counts the samples per pixel handed to libjpeg, so it goes by the input colour space and not the
// stored one: the ycck layout is fed 4 ink values.
int jpeg_components(const JpegLayout& layout) {
    return layout.input == JCS_GRAYSCALE ? 1 : layout.input == JCS_CMYK ? 4 : 3;
}

// The JPEG bytes of the samples, or none when this libjpeg cannot write the layout.
std::optional<std::string> encode_jpeg(const JpegLayout& layout, int width, int height,
                                       const std::vector<JSAMPLE>& samples) {
    jpeg_compress_struct info{};
    JumpingErrors errors;
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = jump_on_error;
    // Null and zero tell jpeg_mem_dest to allocate the buffer itself; it then belongs to this
    // function, which releases it with free.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int components = jpeg_components(layout);
    // An error in any call below, such as asking for arithmetic coding from a library built
    // without it, lands here and gives none, so the caller can skip the layout.
    if (setjmp(errors.jump)) {
        jpeg_destroy_compress(&info);
        std::free(out);
        return std::nullopt;
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = components;
    info.in_color_space = layout.input;
    // The order matters. The defaults depend on the input colour space, and jpeg_set_colorspace
    // resets the sampling factors and the Adobe marker flag, so the layout's own values have to
    // follow it. The progressive script depends on the stored components and comes after it as
    // well.
    jpeg_set_defaults(&info);
    jpeg_set_colorspace(&info, layout.stored);
    jpeg_set_quality(&info, layout.quality, TRUE);
    info.comp_info[0].h_samp_factor = layout.stored == JCS_GRAYSCALE ? 1 : layout.h_sampling;
    info.comp_info[0].v_samp_factor = layout.stored == JCS_GRAYSCALE ? 1 : layout.v_sampling;
    if (layout.progressive) jpeg_simple_progression(&info);
    info.arith_code = layout.arithmetic ? TRUE : FALSE;
    info.restart_in_rows = static_cast<int>(layout.restart_rows);
    info.write_Adobe_marker = layout.adobe_marker ? TRUE : FALSE;
    jpeg_start_compress(&info, TRUE);
    // Extra markers can be written only between jpeg_start_compress and the first scanline. EXIF
    // goes in APP1, hence JPEG_APP0 + 1.
    if (layout.orientation != 0) {
        const auto exif = exif_orientation(layout.orientation);
        jpeg_write_marker(&info, JPEG_APP0 + 1, exif.data(), static_cast<unsigned>(exif.size()));
    }
    const std::string comment = "a comment before the pixels";
    jpeg_write_marker(&info, JPEG_COM, reinterpret_cast<const JOCTET*>(comment.data()),
                      static_cast<unsigned>(comment.size()));
    // libjpeg advances next_scanline itself. Row 2 of a picture 10 pixels wide with 3 components
    // starts at sample 2 × 10 × 3 = 60.
    while (info.next_scanline < info.image_height) {
        auto* row = const_cast<JSAMPLE*>(samples.data() + static_cast<std::size_t>(info.next_scanline) *
                                                               static_cast<std::size_t>(width) *
                                                               static_cast<std::size_t>(components));
        jpeg_write_scanlines(&info, &row, 1);
    }
    // Only now are out and size final. Destroying the compressor does not free the buffer, so the
    // bytes are copied into the string first and the buffer is freed afterwards.
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::string bytes(reinterpret_cast<const char*>(out), size);
    std::free(out);
    return bytes;
}

// The same of smoothly changing samples.
std::optional<std::string> encode_jpeg(const JpegLayout& layout, int width, int height, unsigned seed) {
    const int components = jpeg_components(layout);
    std::vector<JSAMPLE> samples(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                                 static_cast<std::size_t>(components));
    std::mt19937 random(seed);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < components; ++c)
                samples[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) *
                            static_cast<std::size_t>(components) + static_cast<std::size_t>(c)] =
                    static_cast<JSAMPLE>(smooth_value(random, x, y, c, width, height, 255));
    return encode_jpeg(layout, width, height, samples);
}

std::vector<JpegLayout> jpeg_layouts() {
    std::vector<JpegLayout> layouts;
    const auto add = [&](JpegLayout layout) { layouts.push_back(std::move(layout)); };
    add({"ycc420"});
    add({.name = "ycc444", .h_sampling = 1, .v_sampling = 1});
    add({.name = "ycc422", .h_sampling = 2, .v_sampling = 1});
    add({.name = "ycc440", .h_sampling = 1, .v_sampling = 2});
    add({.name = "progressive", .progressive = true});
    add({.name = "progressive444", .h_sampling = 1, .v_sampling = 1, .progressive = true});
    add({.name = "arithmetic", .arithmetic = true});
    add({.name = "restarts", .restart_rows = 1});
    add({.name = "grey", .input = JCS_GRAYSCALE, .stored = JCS_GRAYSCALE});
    add({.name = "grey-progressive", .input = JCS_GRAYSCALE, .stored = JCS_GRAYSCALE, .progressive = true});
    add({.name = "rgb-stored-as-rgb", .stored = JCS_RGB, .h_sampling = 1, .v_sampling = 1});
    add({.name = "cmyk-adobe", .input = JCS_CMYK, .stored = JCS_CMYK, .h_sampling = 1, .v_sampling = 1});
    add({.name = "cmyk-plain", .input = JCS_CMYK, .stored = JCS_CMYK, .h_sampling = 1, .v_sampling = 1,
         .adobe_marker = false});
    add({.name = "ycck", .input = JCS_CMYK, .stored = JCS_YCCK});
    // Tags 6 and 8 stand for a quarter turn and 3 for a half turn. If one road turned the picture
    // and the other did not, the comparison of sizes or pixels would show it.
    for (const int orientation : {3, 6, 8}) add({.name = fmt::format("exif-orientation-{}", orientation), .orientation = orientation});
    return layouts;
}

// ---- the comparison ------------------------------------------------------------------------------

struct Tally {
    // Counts only files that have a fingerprint. Reading a decoder that never answered inserts it
    // with 0, so the tests can compare such counts directly.
    std::map<PictureDecoder, std::size_t> by_decoder;
    // Files for which both roads agree that there is no fingerprint.
    std::size_t passed_over = 0;
};

// The fingerprint of the file as the check takes it, against the image module's; where libpng or
// libjpeg answered, their pixels against the module's too.
void expect_module_answer(const fs::path& path, Tally& tally) {
    SCOPED_TRACE(path.string());
    PictureDecoder decoder = PictureDecoder::image_module;
    const auto ours = image_fingerprint(path, nullptr, &decoder);
    const auto module = module_fingerprint(path);
    // Both roads must agree on whether there is an answer before either is dereferenced. The
    // assertion leaves only this function, so a test's loop goes on with the next file.
    ASSERT_EQ(ours.has_value(), module.has_value());
    if (!ours) {
        ++tally.passed_over;
        // When nothing could be read, the module must be the decoder named last: a refusal by
        // libpng or libjpeg alone does not settle that a file is passed over.
        EXPECT_EQ(decoder, PictureDecoder::image_module);
        return;
    }
    ++tally.by_decoder[decoder];
    EXPECT_EQ(ours->hash, module->hash) << fmt::format("{:016x} against {:016x}", ours->hash, module->hash);
    EXPECT_EQ(ours->ratio, module->ratio);
    if (decoder == PictureDecoder::image_module) return;
    // The hash is only 64 bits and can hide small differences, so the file is decoded once more by
    // each road and every pixel byte is compared.
    const auto rows = row_pixels(path);
    const auto pixels = module_pixels(path);
    ASSERT_TRUE(rows && pixels);
    EXPECT_EQ(rows->width, pixels->width);
    EXPECT_EQ(rows->height, pixels->height);
    EXPECT_EQ(rows->channels, pixels->channels);
    // A plain truth test keeps a failure from printing two whole pixel buffers.
    EXPECT_TRUE(rows->pixels == pixels->pixels) << "the decoded pixels differ";
}

// Odd sizes and small ones, where every value shows in the hash, and one larger than a read block.
constexpr std::array<std::pair<int, int>, 6> generated_sizes = {
    std::pair{1, 1}, std::pair{9, 8}, std::pair{10, 9}, std::pair{17, 13}, std::pair{333, 251}, std::pair{2049, 3}};

TEST(LookAlikeFingerprint, GeneratedPngFilesOfEveryLayoutHashAsTheImageModuleDecodesThem) {
    ScratchDir dir;
    Tally tally;
    // Every file gets its own seed in a fixed order, so each run writes the same pictures.
    unsigned seed = 1;
    for (const auto& layout : png_layouts())
        for (const auto& [width, height] : generated_sizes) {
            const fs::path file = dir / fmt::format("{}-{}x{}.png", layout.name, width, height);
            write_png(file, layout, width, height, seed++);
            expect_module_answer(file, tally);
        }
    // Alpha with a gamma chunk and no sRGB chunk is the module's: it multiplies alpha in through
    // the gamma curve. Everything else is libpng's.
    EXPECT_EQ(tally.by_decoder[PictureDecoder::image_module], 2 * generated_sizes.size());
    // This count matters as much as the hashes: a file that fell back to the module would be
    // compared with itself and pass. The 29 layouts at 6 sizes give 174 files, 12 for the module
    // and 162 for libpng.
    EXPECT_EQ(tally.by_decoder[PictureDecoder::libpng], (png_layouts().size() - 2) * generated_sizes.size());
}

TEST(LookAlikeFingerprint, GeneratedJpegFilesOfEveryLayoutHashAsTheImageModuleDecodesThem) {
    ScratchDir dir;
    Tally tally;
    unsigned seed = 1;
    std::size_t written = 0;
    for (const auto& layout : jpeg_layouts())
        for (const auto& [width, height] : generated_sizes) {
            const auto bytes = encode_jpeg(layout, width, height, seed++);
            if (!bytes) {
                std::printf("[ fixture ] this libjpeg cannot write %s\n", layout.name.c_str());
                continue;
            }
            // Counts only files that could be encoded, so the expectation below holds whichever
            // layouts this libjpeg lacks.
            ++written;
            expect_module_answer(dir.write(fmt::format("{}-{}x{}.jpg", layout.name, width, height), *bytes), tally);
        }
    EXPECT_EQ(tally.by_decoder[PictureDecoder::libjpeg], written);
    // Guards against a run that skips nearly everything and still passes. The 17 layouts at 6
    // sizes make 102 files, and more than 60 have to be written, so at most six whole layouts may
    // be missing.
    EXPECT_GT(written, 10 * generated_sizes.size());
}

TEST(LookAlikeFingerprint, EveryInkValueWithEveryBlackOfACmykJpegBecomesTheModulesRgb) {
    // 256 × 256 blocks of 8 × 8 pixels of one colour each: at quality 100 every block decodes to
    // its own values, so cyan meets every black, and magenta and yellow most of them.
    constexpr int blocks = 256;
    constexpr int side = blocks * 8;
    std::vector<JSAMPLE> samples(static_cast<std::size_t>(side) * side * 4);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            const int bx = x / 8, by = y / 8;
            JSAMPLE* p = &samples[(static_cast<std::size_t>(y) * side + static_cast<std::size_t>(x)) * 4];
            // Cyan follows the block's column and black its row, so all 65,536 pairs occur. The
            // factors 7 and 5 are odd, so along one row of blocks magenta and yellow each take all
            // 256 values too. Block (100, 50) gets cyan 100, magenta 850 % 256 = 82, yellow 1053 %
            // 256 = 29 and black 50.
            p[0] = static_cast<JSAMPLE>(bx);
            p[1] = static_cast<JSAMPLE>((bx * 7 + by * 3) % 256);
            p[2] = static_cast<JSAMPLE>((bx * 5 + by * 11 + 3) % 256);
            p[3] = static_cast<JSAMPLE>(by);
        }
    ScratchDir dir;
    Tally tally;
    for (const bool adobe : {true, false}) {
        // The 1 × 1 sampling is needed here: with the default 2 × 2 the other three inks would be
        // averaged over neighbouring blocks, and a block would no longer hold one colour.
        JpegLayout layout{.name = "cmyk", .input = JCS_CMYK, .stored = JCS_CMYK, .h_sampling = 1, .v_sampling = 1,
                          .adobe_marker = adobe, .quality = 100};
        const auto bytes = encode_jpeg(layout, side, side, samples);
        ASSERT_TRUE(bytes);
        expect_module_answer(dir.write(fmt::format("cmyk-blocks-{}.jpg", adobe), *bytes), tally);
    }
    // Both files have to be libjpeg's own answer; a fallback would leave its CMYK conversion
    // untested.
    EXPECT_EQ(tally.by_decoder[PictureDecoder::libjpeg], 2u);
}

TEST(LookAlikeFingerprint, DamagedAndMisnamedFilesGiveTheImageModulesAnswer) {
    ScratchDir dir;
    // This tally is for files that neither new decoder may answer for; misnamed below takes those
    // that are still read by one of them.
    Tally tally;
    const fs::path png = dir / "whole.png";
    write_png(png, {"rgb8"}, 333, 251, 5);
    const std::string png_bytes = ScratchDir::read(png);
    const std::string jpeg_bytes = *encode_jpeg({"ycc420"}, 333, 251, 6);
    // Named for the other format: the content decides, for the module as for the check.
    Tally misnamed;  // and other files that are read all the same
    expect_module_answer(dir.write("png-as-jpg.jpg", png_bytes), misnamed);
    expect_module_answer(dir.write("jpeg-as-png.png", jpeg_bytes), misnamed);
    EXPECT_EQ(misnamed.by_decoder[PictureDecoder::libpng], 1u);
    EXPECT_EQ(misnamed.by_decoder[PictureDecoder::libjpeg], 1u);
    // Bytes after the end marker are never read.
    expect_module_answer(dir.write("jpeg-trailing-bytes.jpg", jpeg_bytes + "trailing bytes"), misnamed);

    // The cuts are exact: 12 bytes are the whole PNG end chunk (length, type, checksum), and 2
    // bytes are the JPEG end marker. The first 8 bytes are the PNG signature, and the first 3 of a
    // JPEG are its start marker and the first byte of the next marker.
    std::vector<fs::path> files = {
        dir.write("png-cut-in-pixels.png", png_bytes.substr(0, png_bytes.size() / 2)),
        dir.write("png-cut-before-end.png", png_bytes.substr(0, png_bytes.size() - 12)),
        dir.write("jpeg-cut-in-pixels.jpg", jpeg_bytes.substr(0, jpeg_bytes.size() / 2)),
        dir.write("jpeg-cut-before-end.jpg", jpeg_bytes.substr(0, jpeg_bytes.size() - 2)),
        dir.write("only-a-signature.png", png_bytes.substr(0, 8)),
        dir.write("only-a-start.jpg", jpeg_bytes.substr(0, 3)),
        dir.write("text.png", "not a picture"),
        dir.write("empty.jpg", ""),
    };
    // A bad checksum in the header chunk, and in the text chunk after the pixels.
    std::string bad_header = png_bytes;
    // Byte 29 is the first of the header chunk's checksum: 8 bytes of signature, 4 of length, 4 of
    // type and 13 of data come before it. One flipped bit leaves the header's values right and the
    // checksum wrong.
    bad_header[29] = static_cast<char>(bad_header[29] ^ 1);
    files.push_back(dir.write("png-bad-header-crc.png", bad_header));
    const fs::path texted = dir / "texted.png";
    PngLayout with_text{"rgb8"};
    with_text.text_after = true;
    write_png(texted, with_text, 40, 30, 7);
    std::string bad_text = ScratchDir::read(texted);
    const auto comment = bad_text.find("written after");
    ASSERT_NE(comment, std::string::npos);
    // Changing a letter and leaving the stored checksum as it was makes the two disagree, while
    // the chunk keeps its length and the file its structure.
    bad_text[comment] = 'W';
    // That one is only a warning, for libpng as for the module: the picture is read.
    expect_module_answer(dir.write("png-bad-text-crc.png", bad_text), misnamed);
    // The second of two: the PNG named .jpg was the first.
    EXPECT_EQ(misnamed.by_decoder[PictureDecoder::libpng], 2u);
    // Stray bytes between two markers: libjpeg warns and reads on.
    std::string stray = jpeg_bytes;
    // FF DA is the start-of-scan marker. The bytes go in just before it, between two segments, so
    // no segment length becomes wrong.
    const auto scan = stray.find("\xFF\xDA");
    ASSERT_NE(scan, std::string::npos);
    stray.insert(scan, "\x01\x02\x03");
    files.push_back(dir.write("jpeg-stray-bytes.jpg", stray));
    // A damaged scan: bytes of its entropy-coded data overwritten with a marker of nothing.
    std::string damaged_scan = jpeg_bytes;
    // Two bytes are overwritten and none added, three quarters of the way into the file, so the
    // headers and the end marker stay whole.
    damaged_scan.replace(damaged_scan.size() * 3 / 4, 2, "\xFF\xC8");
    files.push_back(dir.write("jpeg-damaged-scan.jpg", damaged_scan));
    for (const auto& file : files) expect_module_answer(file, tally);
    // Each of these files is either read by the module or passed over, and expect_module_answer
    // has already checked that the two roads agree on which.
    EXPECT_EQ(tally.by_decoder[PictureDecoder::libpng] + tally.by_decoder[PictureDecoder::libjpeg], 0u)
        << "a damaged file is always the module's";
}

// Every PNG and JPEG of Debian's game textures and test models (those installed), and their BMP and
// TGA files, which stay the module's.
TEST(LookAlikeFingerprint, RealPicturesHashAsTheImageModuleDecodesThem) {
    std::vector<fs::path> files;
    for (const char* root : {"/usr/share/games/etr", "/usr/share/assimp/models"}) {
        // The overload with an error code turns a missing directory into false instead of an
        // exception, so a machine with only one of the packages still tests that one.
        std::error_code error;
        if (!fs::is_directory(root, error)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(root, error)) {
            std::string extension = entry.path().extension().string();
            // Lower-cased so that names such as .PNG are found too. The lambda takes unsigned char
            // because tolower is undefined for negative values.
            std::transform(extension.begin(), extension.end(), extension.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (entry.is_regular_file() &&
                (extension == ".png" || extension == ".jpg" || extension == ".jpeg" || extension == ".bmp" ||
                 extension == ".tga"))
                files.push_back(entry.path());
        }
    }
    // Without this the test would fail on a machine that has no such files, since the last
    // expectation, 0 > 0, is false.
    if (files.empty()) GTEST_SKIP() << "neither extremetuxracer-data nor assimp-testmodels is installed";
    // Directory iteration has no set order; sorting makes the traces come in the same order each
    // run.
    std::sort(files.begin(), files.end());
    Tally tally;
    for (const auto& file : files) expect_module_answer(file, tally);
    // The BMP and TGA files are in files.size() but not in this sum, so they count against the
    // nine tenths asked for below: of 100 files, at least 91 must be answered by the new decoders.
    const std::size_t ours = tally.by_decoder[PictureDecoder::libpng] + tally.by_decoder[PictureDecoder::libjpeg];
    std::printf("[ real pictures ] %zu files: %zu by libpng, %zu by libjpeg, %zu by the image module, %zu passed over\n",
                files.size(), tally.by_decoder[PictureDecoder::libpng], tally.by_decoder[PictureDecoder::libjpeg],
                tally.by_decoder[PictureDecoder::image_module], tally.passed_over);
    // The new decoders do answer for nearly all of them.
    EXPECT_GT(ours, files.size() * 9 / 10);
}

TEST(LookAlikeFingerprint, TheRowsHashAsTheWholePicture) {
    std::mt19937 random(9);
    for (const auto& [width, height] : {std::pair{1, 1}, std::pair{9, 8}, std::pair{40, 3}, std::pair{333, 251}}) {
        for (const int channels : {1, 3}) {
            std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width * height * channels));
            // Pure noise, unlike the smooth pictures above, so a row taken twice or out of place
            // is likely to show.
            for (auto& p : pixels) p = static_cast<std::uint8_t>(random() % 256);
            DifferenceHashRows rows(width, height, channels);
            for (int y = 0; y < height; ++y)
                rows.add_row(pixels.data() + static_cast<std::size_t>(y * width * channels));
            // Rows past the last change nothing.
            rows.add_row(pixels.data());
            EXPECT_EQ(rows.hash(), difference_hash_of_pixels(width, height, channels, pixels.data()));
            // The samples are compared as well as the hash, because a small drift in them could
            // leave all 64 bits unchanged.
            EXPECT_EQ(rows.samples(), difference_hash_samples(width, height, channels, pixels.data()));
        }
    }
}

TEST(LookAlikeFingerprint, ThePictureBudgetCountsAtMostItsWholeSize) {
    DecodeBudget budget(100);
    // A picture larger than the budget counts as all of it, and gives back what it counted.
    EXPECT_EQ(budget.acquire(1'000), 100u);
    // What is given back is the 100 that acquire returned, not the 1,000 that were asked for.
    budget.release(100);
    EXPECT_EQ(budget.acquire(60), 60u);
    EXPECT_EQ(budget.acquire(40), 40u);  // fits exactly beside the first
    budget.release(60);
    budget.release(40);
    // The largest size_t checks that the cap comes before any addition: added to a running count,
    // it would wrap round to a small number.
    EXPECT_EQ(budget.acquire(std::numeric_limits<std::size_t>::max()), 100u);
    budget.release(100);
}

}  // namespace
}  // namespace vantorel::search
