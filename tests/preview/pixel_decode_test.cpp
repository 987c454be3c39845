// The image branch's own decoders, resize, JPEG writer and tone map against what the image module gives for the
// same input: the previews must look as they did when every step went through the module.
#include <png.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "preview/files/hdr_previews.hpp"
#include "preview/files/image_library.hpp"
#include "preview/files/jpeg_decode.hpp"
#include "preview/files/pixel_resize.hpp"
#include "preview/files/png_decode.hpp"
#include "preview/files/preview_images.hpp"
#include "support/config_sandbox.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel::preview;
using vantorel::test::ScratchDir;

// Noise over gradients, the kind of picture where every rounding shows.
std::vector<std::uint8_t> noisy_picture(int width, int height, int channels, unsigned seed) {
    // The generator's sequence is fixed by the standard, so one seed gives the same picture on
    // every run and a mismatch can be repeated.
    std::mt19937 random(seed);
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * channels);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c) {
                // The first channel rises from left to right, the others from top to bottom.
                // `max(1, …)` avoids a division by zero for pictures one pixel wide or high.
                const int gradient = c == 0 ? x * 255 / std::max(1, width - 1) : y * 255 / std::max(1, height - 1);
                // The noise runs from -32 to 31, so values near both ends leave the byte range and
                // are clamped: gradient 0 with noise -32 becomes 0.
                const int value = gradient + static_cast<int>(random() % 64) - 32;
                pixels[(static_cast<std::size_t>(y) * width + x) * channels + c] =
                    static_cast<std::uint8_t>(std::clamp(value, 0, 255));
            }
    return pixels;
}

TEST(PixelResize, MatchesTheImageModulesTriangleFilter) {
    auto images = image_library();
    ASSERT_TRUE(images.has_value()) << images.error();
    struct Case {
        int width, height, target_width, target_height;
    };
    // Besides ordinary reductions the sizes include single rows and columns, a reduction to one
    // pixel and ratios that are not whole numbers, where filter weights at the edges matter most.
    const Case cases[] = {
        {4096, 4096, 1280, 1280}, {3000, 2000, 1280, 853}, {1280, 960, 320, 240}, {1000, 700, 320, 224},
        {1, 5000, 1, 1280},       {5000, 1, 1280, 1},      {641, 479, 320, 239},  {16, 16, 1, 1},
        {9, 7, 4, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}x{} to {}x{}", c.width, c.height, c.target_width, c.target_height));
        // The seed depends on the source size, so each size has its own noise.
        const auto source = noisy_picture(c.width, c.height, 3, static_cast<unsigned>(c.width * 31 + c.height));
        const auto ours = resize_pixels_u8(source.data(), c.width, c.height, 3, c.target_width, c.target_height);
        auto theirs = (*images)->resize_u8(c.width, c.height, 3, source.data(), c.target_width, c.target_height,
                                           preview_resize_filter, preview_resize_filter_width);
        ASSERT_TRUE(theirs.has_value()) << theirs.error();
        ASSERT_EQ(ours.size(), theirs->size());
        std::size_t different = 0;
        int largest = 0;
        for (std::size_t i = 0; i < ours.size(); ++i) {
            const int difference = std::abs(int{ours[i]} - int{(*theirs)[i]});
            // The comparison adds 0 or 1, so this counts the differing samples while `largest`
            // keeps the worst of them.
            different += difference != 0;
            largest = std::max(largest, difference);
        }
        // Sums in another order round differently only where they fall on a half.
        EXPECT_LE(largest, 1);
        // Half a percent of the samples plus one may differ: 320 × 240 × 3 = 230,400 samples allow
        // 1,153, while the 4 × 3 result with 36 samples allows just one.
        EXPECT_LE(different, ours.size() / 200 + 1);

        // Floating point, as the EXR previews are scaled.
        std::vector<float> floats(source.size());
        // Dividing by 64 is exact in floating point and gives values up to 255 / 64 = 3.984375. A
        // resize that clamped to 1 would therefore be noticed.
        std::transform(source.begin(), source.end(), floats.begin(), [](std::uint8_t v) { return v / 64.0f; });
        const auto ours_float =
            resize_pixels_float(floats.data(), c.width, c.height, 3, c.target_width, c.target_height);
        auto theirs_float = (*images)->resize_float(c.width, c.height, 3, floats.data(), c.target_width,
                                                    c.target_height, preview_resize_filter, preview_resize_filter_width);
        ASSERT_TRUE(theirs_float.has_value()) << theirs_float.error();
        ASSERT_EQ(ours_float.size(), theirs_float->size());
        float worst = 0.0f;
        for (std::size_t i = 0; i < ours_float.size(); ++i)
            worst = std::max(worst, std::fabs(ours_float[i] - (*theirs_float)[i]));
        EXPECT_LT(worst, 1e-4f);
    }
}

TEST(PixelResize, BandsOnSeveralThreadsGiveOnePicture) {
    // Each band filters the source rows it needs itself, so how the rows are split changes nothing.
    const int width = 2000, height = 3000;
    const auto source = noisy_picture(width, height, 3, 7);
    // The last argument is the number of threads; this single-threaded result is the reference for
    // the others.
    const auto one = resize_pixels_u8(source.data(), width, height, 3, 853, 1280, 1);
    // 1280 rows split evenly over 2 and 8 threads but not over 3, so bands of unequal height are
    // covered too. The bytes must be identical, with no tolerance.
    for (const unsigned threads : {2u, 3u, 8u})
        EXPECT_EQ(resize_pixels_u8(source.data(), width, height, 3, 853, 1280, threads), one) << threads;
}

// ---- PNG files of every layout --------------------------------------------------------------------

struct PngLayout {
    // Also used as the file name and as the trace text of a failing case.
    const char* name;
    int colour_type;
    // Bits per sample, or per palette index for a palette picture. Below 8, several pixels share
    // one byte.
    int depth;
    bool transparency = false;  // a tRNS chunk
    bool interlaced = false;
    bool srgb = false;
    bool gamma = false;  // a gAMA chunk of 1/2.2
};

// Writes a picture in the given layout straight through libpng, without the image module. It
// returns void because the ASSERT macros need that, so a failure inside marks the test and comes
// back to the caller.
void write_png_layout(const fs::path& file, const PngLayout& layout, int width, int height) {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // With no error handler given, libpng reports an error by jumping back to this point with a
    // value other than 0, which fails the assertion. The jump target must be set before the calls
    // below that can fail.
    ASSERT_EQ(setjmp(png_jmpbuf(png)), 0);
    png_init_io(png, out);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), layout.depth,
                 layout.colour_type, layout.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_color> palette;
    // A palette has two to the power of depth entries: 16 at depth 4 and 256 at depth 8. The limit
    // of 8 keeps 16-bit layouts from giving a count of 65,536.
    const int entries = 1 << std::min(layout.depth, 8);
    if (layout.colour_type == PNG_COLOR_TYPE_PALETTE) {
        // The three channels differ for nearly every entry, so swapped channels or a wrong index
        // would show. The blue value wraps at 256: entry 40 gives 280, stored as 24.
        for (int i = 0; i < entries; ++i)
            palette.push_back({static_cast<png_byte>(i), static_cast<png_byte>(255 - i), static_cast<png_byte>(i * 7)});
        png_set_PLTE(png, info, palette.data(), entries);
    }
    std::array<png_byte, 256> alphas{};
    // Wraps as well: entry 85 gets 255 and is opaque, entry 86 gets 258, stored as 2.
    for (int i = 0; i < 256; ++i) alphas[static_cast<std::size_t>(i)] = static_cast<png_byte>(i * 3);
    // The tRNS chunk has two forms: a palette picture carries one alpha per entry, while grey and
    // RGB pictures name a single colour that counts as transparent. With a count of 0 only that
    // colour is used.
    const int alpha_count = layout.colour_type == PNG_COLOR_TYPE_PALETTE ? entries : 0;
    png_color_16 transparent{};
    // Sample value 5 lies in the range that the first 8-bit row starts with, so pixels of the
    // transparent colour can occur in the picture.
    transparent.gray = 5;
    transparent.red = 5;
    transparent.green = 5;
    transparent.blue = 5;
    if (layout.transparency) png_set_tRNS(png, info, alphas.data(), alpha_count, &transparent);
    if (layout.srgb) png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
    if (layout.gamma) png_set_gAMA(png, info, 1.0 / 2.2);
    png_write_info(png, info);
    // PNG stores 16-bit samples high byte first, while the rows below are filled as native
    // integers, so libpng must swap them on a little-endian machine. The swap concerns row data
    // and is set after the header has been written.
    if (layout.depth == 16) png_set_swap(png);
    const int channels = png_get_channels(png, info);
    // Rows are rounded up to whole bytes: 67 pixels take 9 bytes at 1 bit and 34 bytes at 4 bits.
    const std::size_t row_bytes = png_get_rowbytes(png, info);
    std::mt19937 random(static_cast<unsigned>(layout.colour_type * 100 + layout.depth));
    // All rows are kept in memory because an interlaced picture is written in several passes over
    // the same rows.
    std::vector<std::vector<png_byte>> rows(static_cast<std::size_t>(height), std::vector<png_byte>(row_bytes));
    for (int y = 0; y < height; ++y) {
        auto& row = rows[static_cast<std::size_t>(y)];
        if (layout.depth < 8) {
            // Any bit pattern is valid here, as every index of a depth-4 picture has its entry in
            // the 16-entry palette.
            for (auto& byte : row) byte = static_cast<png_byte>(random());
        } else if (layout.depth == 8) {
            // Dividing the index by the channel count gives the pixel's column, so the channels of
            // one pixel share a gradient and differ only by noise of 0 to 7.
            for (std::size_t i = 0; i < row.size(); ++i)
                row[i] = static_cast<png_byte>((i / static_cast<std::size_t>(channels) * 5 + y * 3 + random() % 8) % 256);
            // A few fully transparent and fully opaque pixels too.
            if (layout.colour_type == PNG_COLOR_TYPE_RGBA) row[3] = 0, row[7] = 255;
        } else {
            // Treats the row as 16-bit samples, two bytes each, hence half as many steps as the
            // row has bytes.
            auto* samples = reinterpret_cast<std::uint16_t*>(row.data());
            for (std::size_t i = 0; i < row.size() / 2; ++i)
                samples[i] = static_cast<std::uint16_t>((i * 997 + static_cast<std::size_t>(y) * 131 + random() % 300) % 65536);
        }
    }
    std::vector<png_bytep> pointers;
    for (auto& row : rows) pointers.push_back(row.data());
    // Takes the pointers to all rows at once and runs the interlace passes itself where the layout
    // asks for them.
    png_write_image(png, pointers.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(out);
}

// The module's reading of a file as the image branch has always turned it into RGB.
std::vector<std::uint8_t> module_rgb(const fs::path& file) {
    // Gives a reference picture that tests compare with the decoders' own output. If the file
    // cannot be opened, the empty result also fails the caller's comparison.
    auto opened = open_image_file(file);
    EXPECT_TRUE(opened.has_value()) << opened.error();
    if (!opened) return {};
    const ImageFormat format = opened->reader->format();
    std::vector<std::uint8_t> raw(static_cast<std::size_t>(format.width) * format.height * format.channels);
    EXPECT_TRUE(opened->reader->read_u8(format.channels, raw.data()).has_value());
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(format.width) * format.height * 3);
    // Grey pictures repeat their first channel three times, and an alpha channel is dropped
    // without blending. With two channels, pixel 1 reads raw[2] for all three colours; with four,
    // it reads raw[4] to raw[6].
    for (std::size_t i = 0; i < rgb.size() / 3; ++i)
        for (int c = 0; c < 3; ++c) rgb[i * 3 + c] = raw[i * format.channels + (format.channels >= 3 ? c : 0)];
    return rgb;
}

TEST(PngDecode, EveryLayoutAsTheImageModuleReadsIt) {
    ScratchDir dir;
    // The trailing flags are, in order, transparency, interlaced, sRGB and gamma; those left out
    // are false.
    const PngLayout layouts[] = {
        {"grey1", PNG_COLOR_TYPE_GRAY, 1},
        {"grey4", PNG_COLOR_TYPE_GRAY, 4},
        {"grey8", PNG_COLOR_TYPE_GRAY, 8},
        {"grey16", PNG_COLOR_TYPE_GRAY, 16},
        {"grey8-trns", PNG_COLOR_TYPE_GRAY, 8, true},
        {"grey-alpha8", PNG_COLOR_TYPE_GRAY_ALPHA, 8},
        {"grey-alpha16", PNG_COLOR_TYPE_GRAY_ALPHA, 16},
        {"rgb8", PNG_COLOR_TYPE_RGB, 8},
        {"rgb16", PNG_COLOR_TYPE_RGB, 16},
        {"rgb8-interlaced", PNG_COLOR_TYPE_RGB, 8, false, true},
        {"rgba8", PNG_COLOR_TYPE_RGBA, 8},
        {"rgba16", PNG_COLOR_TYPE_RGBA, 16},
        {"rgba8-srgb", PNG_COLOR_TYPE_RGBA, 8, false, false, true},
        {"rgba8-gamma", PNG_COLOR_TYPE_RGBA, 8, false, false, false, true},
        {"rgba8-srgb-gamma", PNG_COLOR_TYPE_RGBA, 8, false, false, true, true},
        {"rgb8-gamma", PNG_COLOR_TYPE_RGB, 8, false, false, false, true},
        {"rgba8-interlaced", PNG_COLOR_TYPE_RGBA, 8, false, true},
        {"palette8", PNG_COLOR_TYPE_PALETTE, 8},
        {"palette8-trns", PNG_COLOR_TYPE_PALETTE, 8, true},
        {"palette4", PNG_COLOR_TYPE_PALETTE, 4},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        const fs::path file = dir / fmt::format("{}.png", layout.name);
        // Neither 67 nor 45 is a multiple of 8, so the low depths end in a partly used byte and
        // the interlace passes have uneven sizes.
        write_png_layout(file, layout, 67, 45);
        std::FILE* in = std::fopen(file.c_str(), "rb");
        ASSERT_NE(in, nullptr);
        ImageFormat told;
        // The decoder reports the format through this callback. An empty optional lets it go on; a
        // text would refuse the picture.
        auto ours = decode_png_rgb(in, [&](const ImageFormat& format) {
            told = format;
            return std::optional<std::string>();
        });
        // The decoder leaves the stream open, so closing it stays with the caller, after success
        // and failure alike.
        std::fclose(in);
        // A tRNS chunk counts as alpha even when the colour type has no alpha channel, as with
        // grey and palette pictures.
        const bool alpha = layout.colour_type == PNG_COLOR_TYPE_RGBA ||
                           layout.colour_type == PNG_COLOR_TYPE_GRAY_ALPHA || layout.transparency;
        // Only a gAMA chunk without an sRGB chunk leads here: "rgba8-gamma" is handed over, while
        // "rgba8-srgb-gamma" and the alpha-free "rgb8-gamma" must be decoded and match.
        if (layout.gamma && !layout.srgb && alpha) {
            // The module multiplies such alpha in through the gamma curve: it reads these itself.
            ASSERT_FALSE(ours.has_value());
            EXPECT_TRUE(ours.error().use_module);
            continue;
        }
        ASSERT_TRUE(ours.has_value()) << ours.error().message;
        EXPECT_EQ(ours->size, (PixelSize{67, 45}));
        EXPECT_EQ(ours->pixels, module_rgb(file));
        auto opened = open_image_file(file);
        ASSERT_TRUE(opened.has_value());
        // The format told to the callback must match the module's as well, not just the finished
        // pixels.
        EXPECT_EQ(told.channels, opened->reader->format().channels);
        EXPECT_EQ(told.bytes_per_channel, opened->reader->format().bytes_per_channel);
    }
}

TEST(PngDecode, RefusalsAndDamage) {
    ScratchDir dir;
    const fs::path file = dir / "rgb.png";
    write_png_layout(file, {"rgb8", PNG_COLOR_TYPE_RGB, 8}, 40, 30);
    std::FILE* in = std::fopen(file.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    // The text returned by the callback must come back unchanged as the error message.
    auto refused = decode_png_rgb(in, [](const ImageFormat&) { return std::optional<std::string>("太大"); });
    std::fclose(in);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "太大");

    // Cut in the middle of its pixel data: libpng's message, no picture.
    const std::string whole = ScratchDir::read(file);
    // The header stands at the very start of the file and survives the cut, so decoding begins and
    // fails only when the data runs out.
    const fs::path cut = dir.write("cut.png", whole.substr(0, whole.size() / 2));
    in = std::fopen(cut.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    auto damaged = decode_png_rgb(in, [](const ImageFormat&) { return std::optional<std::string>(); });
    std::fclose(in);
    ASSERT_FALSE(damaged.has_value());
    EXPECT_FALSE(damaged.error().message.empty());
    // Damage is reported as a final error; `use_module` is reserved for pictures that the module
    // should read instead.
    EXPECT_FALSE(damaged.error().use_module);
}

// ---- JPEG files ----------------------------------------------------------------------------------

TEST(PreviewJpegWriter, TheSameBytesAsTheImageModuleWrote) {
    auto images = image_library();
    ASSERT_TRUE(images.has_value()) << images.error();
    ScratchDir dir;
    // Several sides, such as 213, 17 and 1, are not multiples of 8, so the blocks at the right or
    // lower edge are only partly filled by the picture.
    for (const auto& [width, height] : {std::pair{640, 480}, std::pair{320, 213}, std::pair{1, 1}, std::pair{17, 1280}}) {
        SCOPED_TRACE(fmt::format("{}x{}", width, height));
        const RgbImage picture{{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)},
                               noisy_picture(width, height, 3, static_cast<unsigned>(width + height))};
        const fs::path ours = dir / "ours.jpg";
        const fs::path module = dir / "module.jpg";
        ASSERT_TRUE(write_preview_jpeg(ours, picture).has_value());
        // The module is given quality 78 explicitly. The files can match only while
        // `write_preview_jpeg` encodes with the same settings.
        ASSERT_TRUE((*images)->write_file(module, "jpeg", width, height, 3, picture.pixels.data(), "jpeg:78"));
        // Compares complete files, so headers and tables must agree along with the picture data.
        EXPECT_EQ(ScratchDir::read(ours), ScratchDir::read(module));
    }
}

TEST(PreviewJpegReader, AWholeDecodeAsTheImageModuleReadsIt) {
    auto images = image_library();
    ASSERT_TRUE(images.has_value()) << images.error();
    ScratchDir dir;
    for (const int channels : {3, 1}) {
        SCOPED_TRACE(channels);
        const int width = 333, height = 251;
        const auto pixels = noisy_picture(width, height, channels, 11);
        const fs::path file = dir / fmt::format("c{}.jpg", channels);
        ASSERT_TRUE((*images)->write_file(file, "jpeg", width, height, channels, pixels.data(), "jpeg:90"));
        std::FILE* in = std::fopen(file.c_str(), "rb");
        ASSERT_NE(in, nullptr);
        int told = 0;
        // The callback learns width, height and channel count before choosing a plan; the default
        // plan keeps the full size, as the comparison with the module's complete picture requires.
        auto ours = decode_jpeg_planned(in, [&](std::uint32_t, std::uint32_t, int decoded_channels) {
            told = decoded_channels;
            return JpegDecodePlan{};
        });
        std::fclose(in);
        ASSERT_TRUE(ours.has_value()) << ours.error().message;
        EXPECT_EQ(told, channels);
        // Both sides hold three channels, so for the grey file this also checks that the single
        // channel is repeated.
        EXPECT_EQ(ours->pixels, module_rgb(file));
    }
    // Not a JPEG: the header fails, and says so.
    const fs::path text = dir.write("text.jpg", "not a picture at all");
    std::FILE* in = std::fopen(text.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    auto failed = decode_jpeg_planned(in, [](std::uint32_t, std::uint32_t, int) { return JpegDecodePlan{}; });
    std::fclose(in);
    ASSERT_FALSE(failed.has_value());
    // `header` tells a file that could not be recognised from one whose picture data failed later.
    EXPECT_TRUE(failed.error().header);
}

// True when the image module is mapped into this process.
bool image_module_loaded() {
    // Linux lists each file mapped into the process here with its path, shared libraries included,
    // so looking for the module's name finds it however it was loaded.
    std::FILE* maps = std::fopen("/proc/self/maps", "r");
    // If the list cannot be read, the module counts as loaded, so the test fails instead of
    // passing without evidence.
    if (maps == nullptr) return true;
    char line[4096];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, maps) != nullptr)
        found = std::string_view(line).find(image_library_module_name) != std::string_view::npos;
    std::fclose(maps);
    return found;
}

TEST(PreviewImageModule, PngAndJpegPreviewsNeverLoadIt) {
    // The style is a setting for the whole test program, so the old value is kept and put back at
    // the end.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child runs this test afresh, alone
    // Made without the module: the child checks that nothing before its previews loaded it.
    vantorel::test::ConfigSandbox sandbox;
    ScratchDir dir;
    vantorel::test::ConfigSandbox::write(sandbox.config_dir() / "settings.json",
                                         "{\"rootDirectory\":\"" + dir.root().string() + "\",\"activeWorkspace\":\"blender\"}");
    write_png_layout(dir / "wood.png", {"rgba8", PNG_COLOR_TYPE_RGBA, 8}, 1500, 900);
    const RgbImage photo{{2000, 1500}, noisy_picture(2000, 1500, 3, 5)};
    ASSERT_TRUE(write_preview_jpeg(dir / "photo.jpg", photo).has_value());
    // The block runs in a child process, and its exit code is the only result that comes back: 0
    // if all four previews were made and the module is not mapped, 1 otherwise.
    EXPECT_EXIT(
        {
            bool made = true;
            for (const char* name : {"wood.png", "photo.jpg"}) {
                // Once a step has failed, `&&` skips the remaining preview calls and carries the
                // failure through to the exit code.
                made = made && generate_local_preview_image(dir / name, "texture", true).has_value();
                // The stored preview is the picture once only the thumbnail is missing.
                fs::remove(dir / fmt::format("{}.preview-thumb.jpg", fs::path(name).stem().string()));
                made = made && decode_image_for_preview(dir / name, true, true).has_value();
            }
            std::_Exit(made && !image_module_loaded() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

// ---- the tone map ---------------------------------------------------------------------------------

// The mapping as written: round((x / (x + 1)) ^ 0.45454544 × 255), clamped, in single precision.
std::uint8_t tone_map_by_power(float value) {
    // A NaN fails the comparison and becomes 0, just as negative values do.
    const float x = value > 0.0f ? value : 0.0f;
    // Infinity divided by infinity would be NaN, so the limit of the ratio, 1, is used instead.
    const float ratio = std::isinf(x) ? 1.0f : x / (x + 1.0f);
    // For 1.0 the ratio is 0.5; raised to the power and multiplied by 255 it gives about 186.1,
    // which rounds to 186.
    const float y = std::round(std::pow(ratio, 0.45454544f) * 255.0f);
    return static_cast<std::uint8_t>(std::clamp(y, 0.0f, 255.0f));
}

// Calls `check(first, last)` over [first, last) in slices on every core and adds up the mismatches.
template <class Check>
std::uint64_t count_on_cores(std::uint64_t first, std::uint64_t last, Check check) {
    // `hardware_concurrency` may return 0 when the number is unknown; the outer limit still leaves
    // one thread. More than 8 are not used.
    const unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    // Sized before the threads start, and each thread writes only its own element, so no lock is
    // needed.
    std::vector<std::uint64_t> found(threads);
    std::vector<std::jthread> workers;
    // Rounded up so that the slices cover the whole range: 10 values on 4 threads give slices of
    // 3, 3, 3 and 1.
    const std::uint64_t slice = (last - first + threads - 1) / threads;
    for (unsigned t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            const std::uint64_t begin = first + slice * t;
            const std::uint64_t end = std::min(last, begin + slice);
            // With few values a late slice can begin at or past the end; it is skipped and its
            // count stays 0.
            if (begin < end) found[t] = check(begin, end);
        });
    // Destroying the threads joins them. The counts may be read only after this.
    workers.clear();
    std::uint64_t total = 0;
    for (const auto n : found) total += n;
    return total;
}

TEST(ToneMap, TheSameEightBitValueAsThePowerForEveryRatio) {
    // The value depends on x only through the ratio x / (x + 1), a float of 0 to 1: every ratio
    // from 2^-24 up (all that map above 0 and far below them) is checked, one by one. Each is the
    // ratio of some x: r / (1 − r) maps back to it or to a neighbour with the same ratio.
    const std::uint32_t low = std::bit_cast<std::uint32_t>(0x1p-24f);
    const std::uint32_t high = std::bit_cast<std::uint32_t>(1.0f);
    // Positive floats are ordered like their bit patterns, so counting through the integers visits
    // each float in between once. The end is exclusive, hence the + 1 that takes in 1.0 itself.
    // That makes 24 × 2^23 + 1, about 201 million ratios.
    const auto wrong = count_on_cores(low, std::uint64_t{high} + 1, [](std::uint64_t begin, std::uint64_t end) {
        std::uint64_t mismatches = 0;
        for (std::uint64_t bits = begin; bits < end; ++bits) {
            const float ratio = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
            // For a ratio of exactly 1 this divides by zero and gives infinity, whose ratio is 1
            // again, so the upper end is covered too.
            const float x = ratio / (1.0f - ratio);
            mismatches += tone_map_channel(x) != tone_map_by_power(x);
        }
        return mismatches;
    });
    EXPECT_EQ(wrong, 0u);
}

TEST(ToneMap, TheSameEightBitValueAsThePowerForADenseSampleOfValues) {
    // Every 61st bit pattern of the non-negative floats (61 is prime, so every low-bit pattern
    // comes up), each with its negative, and the special values.
    const std::uint32_t infinity = std::bit_cast<std::uint32_t>(std::numeric_limits<float>::infinity());
    // The end is exclusive, so + 1 includes the last multiple of 61. That pattern lies 49 below
    // the one for infinity, so every sampled value is finite, and infinity is checked separately
    // further down.
    const auto wrong = count_on_cores(0, infinity / 61 + 1, [](std::uint64_t begin, std::uint64_t end) {
        std::uint64_t mismatches = 0;
        for (std::uint64_t n = begin; n < end; ++n) {
            const float x = std::bit_cast<float>(static_cast<std::uint32_t>(n * 61));
            mismatches += tone_map_channel(x) != tone_map_by_power(x);
            // Both sides should give 0 for negative input; this shows that the sign does not
            // disturb the result.
            mismatches += tone_map_channel(-x) != tone_map_by_power(-x);
        }
        return mismatches;
    });
    EXPECT_EQ(wrong, 0u);
    // Covers what the steps of 61 cannot reach or may skip: infinities and NaN, both zeros, and
    // the largest and smallest positive floats.
    for (const float special : {0.0f, -0.0f, std::numeric_limits<float>::infinity(),
                                -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
                                std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min(), 1.0f,
                                0.5f, 0.25f})
        EXPECT_EQ(tone_map_channel(special), tone_map_by_power(special)) << special;
    // The documented pixel: (1.0, 0.5, 0.25) becomes (186, 155, 123).
    EXPECT_EQ(tone_map_channel(1.0f), 186);
    // Fixed numbers guard against an error shared by both functions. For 0.5 the ratio is 1/3,
    // giving about 154.8 and so 155; for 0.25 it is 0.2, giving about 122.7 and so 123.
    EXPECT_EQ(tone_map_channel(0.5f), 155);
    EXPECT_EQ(tone_map_channel(0.25f), 123);
}

}  // namespace
