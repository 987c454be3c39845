/*
 * Checks how high-range pictures become a JPEG preview and thumbnail, from single channel values
 * up to whole files. The lowest tests pin the tone curve and the source position picked for a
 * target pixel; the sampler tests then feed hand-built Radiance bytes to sample_radiance_hdr() and
 * compare pixels or exact error texts. The fixture tests go through generate_hdr_preview(), which
 * can answer from a current pair, sample or decode the source, and write beside the file or into
 * the cache. Many pictures hold the linear colour (1.0, 0.5, 0.25), which is why (186, 155, 123)
 * keeps coming back as the expected result.
 */
#include "preview/files/hdr_previews.hpp"

#include <cerrno>

#include "platform/errno_text.hpp"

#include <unistd.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_utils.hpp"
#include "preview/files/image_library.hpp"
#include "preview/files/preview_images.hpp"
#include "preview/files/preview_paths.hpp"
#include "support/library_sandbox.hpp"
#include "support/radiance_files.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;
using namespace vantorel::preview;
using vantorel::test::LibrarySandbox;
using vantorel::test::ScratchDir;

using namespace vantorel::test::radiance;

// The coordinates are ignored and the pixel is captured by value, so the returned function stays
// valid after the argument is gone.
PixelAt solid(Rgbe p) {
    return [p](std::uint32_t, std::uint32_t) { return p; };
}

// Mantissas 1..8 at E = 136 are the linear values 1..8, whose tone-mapped bytes all differ.
std::uint8_t small(std::uint32_t n) { return static_cast<std::uint8_t>(1 + n % 8); }

// ---- helpers ---------------------------------------------------------------------------------------

std::array<std::uint8_t, 3> pixel_of(const RgbImage& image, std::uint32_t column, std::uint32_t row) {
    // Pixels are packed row by row, three bytes each: in an 8-wide image, column 2 of row 1 starts
    // at byte (1 × 8 + 2) × 3 = 30. Widening the row first keeps the product in std::size_t.
    const std::size_t at = (std::size_t{row} * image.size.width + column) * 3;
    return {image.pixels[at], image.pixels[at + 1], image.pixels[at + 2]};
}

// A missing library or a file that does not open gives no value, so a comparison with a PixelSize
// fails as an ordinary expectation.
std::optional<PixelSize> file_size_of(const std::string& file) {
    auto images = image_library();
    if (!images) return std::nullopt;
    auto in = (*images)->open_file(file);
    if (!in) return std::nullopt;
    return PixelSize{static_cast<std::uint32_t>((*in)->format().width),
                     static_cast<std::uint32_t>((*in)->format().height)};
}

// The average colour of a JPEG file (solid pictures survive JPEG within a few steps).
std::array<int, 3> average_colour(const std::string& file) {
    auto images = image_library();
    auto in = (*images)->open_file(file);
    const auto& format = (*in)->format();
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(format.width) * format.height * 3);
    EXPECT_TRUE((*in)->read_u8(3, pixels.data()));
    std::array<long, 3> sums{};
    // The channels are interleaved, so i % 3 selects the sum to add to. The divisions below drop
    // the fraction, less than one step, which the tolerance of expect_near_colour() absorbs.
    for (std::size_t i = 0; i < pixels.size(); ++i) sums[i % 3] += pixels[i];
    const long count = static_cast<long>(pixels.size() / 3);
    return {static_cast<int>(sums[0] / count), static_cast<int>(sums[1] / count), static_cast<int>(sums[2] / count)};
}

// Three steps either way leave room for JPEG loss and truncation: an expected 186 accepts 183 to
// 189.
void expect_near_colour(const std::array<int, 3>& actual, const std::array<int, 3>& expected) {
    for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR(actual[c], expected[c], 3) << "channel " << c;
}

// The channel count is fixed at three. With repeat_first_row set, callers pass a single row of
// width × 3 floats, otherwise width × height × 3. The ASSERT macros need a void function and leave
// only this helper when they fail; the calling test carries on.
void write_float_file(const fs::path& file, std::string_view format, int width, int height,
                      const std::vector<float>& pixels, const FloatFileOptions& options) {
    auto images = image_library();
    ASSERT_TRUE(images) << images.error();
    auto written = (*images)->write_float_file(file, format, width, height, 3, pixels.data(), options);
    ASSERT_TRUE(written) << written.error();
}

// A file of `bytes` bytes that holds `head` and then zeros, without writing the zeros.
void sparse_file(const fs::path& file, const std::string& head, std::uintmax_t bytes) {
    ScratchDir::write_at(file, head);
    fs::resize_file(file, bytes);
}

std::string repeated(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// 419,430,400 bytes, well above the 268,435,456 that huge.exr has to stay within further down, so
// files of this size meet the refusals for large files.
constexpr std::uintmax_t mebibytes_400 = 400ull * 1024 * 1024;

// ---- tone mapping and sampling maps --------------------------------------------------------------

TEST(HdrToneMap, SinglePrecisionCurve) {
    struct Case {
        float value;
        std::uint8_t byte;
    };
    // The finite bytes agree with x / (1 + x), raised to 1 / 2.2 and scaled to 255: 1.0 gives 0.5,
    // then about 0.73, then 186. Infinity would turn that quotient into NaN, yet it has to come
    // out white, while NaN itself and negative values come out black.
    const Case cases[] = {
        {1.0f, 186},  {0.5f, 155},  {0.25f, 123}, {0.0f, 0},      {-3.0f, 0},
        {1e30f, 255}, {std::numeric_limits<float>::infinity(), 255}, {std::numeric_limits<float>::quiet_NaN(), 0},
        {2.0f, 212},  {8.0f, 242},
    };
    for (const auto& c : cases) EXPECT_EQ(tone_map_channel(c.value), c.byte) << c.value;
}

// Target i takes source ⌊(2i + 1) × source / (2 × target)⌋. For 37 to 19, i = 1 gives ⌊111 / 38⌋ =
// 2 and i = 18 gives ⌊1369 / 38⌋ = 36, so the result stays inside the source.
TEST(HdrToneMap, SamplingMapsTakeThePixelUnderTheCentre) {
    EXPECT_EQ(sampling_map(4, 4), (std::vector<std::uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(sampling_map(2560, 1280)[0], 1u);
    EXPECT_EQ(sampling_map(2560, 1280)[1279], 2559u);
    EXPECT_EQ(sampling_map(37, 19), (std::vector<std::uint32_t>{0,  2,  4,  6,  8,  10, 12, 14, 16, 18,
                                                                  20, 22, 24, 26, 28, 30, 32, 34, 36}));
    // 64-bit intermediates: no overflow for the widest sources.
    const auto wide = sampling_map(4'294'967'295u, 1280);
    // The last index is ⌊2559 × 4,294,967,295 / 2560⌋; the product alone needs about 44 bits.
    EXPECT_EQ(wide.back(), 4'293'289'573u);
}

// ---- the streaming sampler -------------------------------------------------------------------------

TEST(RadianceSampler, HeadersResolutionsAndScanlineFaults) {
    ScratchDir dir;
    // A channel's linear value is mantissa × 2^(E − 136), so 128 at E = 129 is exactly 1.0.
    const Rgbe grey{128, 128, 128, 129};
    // The full 4096 × 2048 pixel data is built once and shared by the cases that differ only in
    // their resolution line.
    const std::string big_rows = [&] {
        std::string rows;
        for (std::uint32_t row = 0; row < 2048; ++row) rows += rle_scanline(4096, row, solid(grey));
        return rows;
    }();
    const std::string header = "#?RADIANCE\n# comment\nFORMAT=32-bit_rle_rgbe\n\n";
    const std::string row8 = rle_scanline(8, 0, solid(grey));

    struct Case {
        const char* name;
        std::string bytes;
        // A PixelSize means that sampling must succeed with that size; a string is the exact error
        // text expected instead.
        std::variant<PixelSize, std::string> outcome;
    };
    // Two scanlines are announced, but the bytes stop partway through the second, after the first
    // has been read whole.
    const std::string cut = header + "-Y 2 +X 8\n" + row8 + row8.substr(0, 9);
    // A run-length scanline opens with 2, 2 and the width as two bytes, high byte first and below
    // 128, which makes {2, 2, 0, 9} a width of 9 in a file 8 wide. In a plane, a count above 128
    // is a run of count − 128: '\x89' is 137, a run of 9 where 8 fit. A plain 9 announces 9
    // literal bytes, also one too many. The brace lists keep their zero bytes, at which a plain
    // string literal would end.
    const Case cases[] = {
        {"-Y 2048 +X 4096", header + "-Y 2048 +X 4096\n" + big_rows, PixelSize{1280, 640}},
        {"-Y +2048 +X 4096", header + "-Y +2048 +X 4096\n" + big_rows, PixelSize{1280, 640}},
        {"axes in lower case, no magic line", "FORMAT=32-bit_rle_rgbe\n \r\n-y 1 +x 8\n" + row8, PixelSize{8, 1}},
        {"-Y 0 +X 4096", header + "-Y 0 +X 4096\n" + big_rows, std::string("HDR 分辨率格式无效")},
        {"-Y 2048 -Y 4096", header + "-Y 2048 -Y 4096\n" + big_rows, std::string("HDR 分辨率格式无效")},
        {"-Y 2048 +X", header + "-Y 2048 +X\n" + big_rows, std::string("HDR 分辨率格式无效")},
        {"-Y ++2048 +X 4096", header + "-Y ++2048 +X 4096\n" + big_rows, std::string("HDR 分辨率格式无效")},
        {"-Y 2048 +Z 4096", header + "-Y 2048 +Z 4096\n", std::string("HDR 分辨率格式无效")},
        {"-Y 2048 +X 4096 extra", header + "-Y 2048 +X 4096 1\n", std::string("HDR 分辨率格式无效")},
        {"-Y 1 +X 4294967296", header + "-Y 1 +X 4294967296\n", std::string("HDR 分辨率格式无效")},
        {"no resolution line", header, std::string("HDR 分辨率格式无效")},
        {"no blank line", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n-Y 2 +X 8\n", std::string("HDR 文件缺少分辨率信息")},
        {"header not UTF-8", "#?RADIANCE\n# \xff\xfe\n\n-Y 1 +X 8\n" + row8, base::invalid_utf8_error_text()},
        // Long header lines are checked in chunks: characters that straddle a chunk, blank lines
        // of any length and a bad byte far into a line.
        {"long comment", "#?RADIANCE\n# " + repeated("环境", 3000) + "\n\n-Y 1 +X 8\n" + row8, PixelSize{8, 1}},
        {"long blank line", "#?RADIANCE\n" + std::string(10'000, ' ') + "\n-Y 1 +X 8\n" + row8, PixelSize{8, 1}},
        {"bad byte far into a line", "#?RADIANCE\n# " + std::string(6'000, 'a') + "\xff\n\n-Y 1 +X 8\n" + row8,
         base::invalid_utf8_error_text()},
        {"width 4", header + "-Y 2 +X 4\n" + std::string(32, '\x01'), std::string("不支持的 HDR 扫描线宽度")},
        {"width 32768", header + "-Y 2 +X 32768\n", std::string("不支持的 HDR 扫描线宽度")},
        {"flat scanline", header + "-Y 1 +X 8\n" + std::string(32, '\x01'), std::string("不支持的 HDR 扫描线编码")},
        {"scanline of another width", header + "-Y 1 +X 8\n" + std::string{2, 2, 0, 9},
         std::string("不支持的 HDR 扫描线编码")},
        {"third byte not below 128", header + "-Y 1 +X 8\n" + std::string{2, 2, '\x80', 8},
         std::string("不支持的 HDR 扫描线编码")},
        {"run past the plane", header + "-Y 1 +X 8\n" + std::string{2, 2, 0, 8, '\x89', 1},
         std::string("HDR 扫描线游程无效")},
        {"count byte 0", header + "-Y 1 +X 8\n" + std::string{2, 2, 0, 8, 0}, std::string("HDR 扫描线字节数无效")},
        {"literal past the plane", header + "-Y 1 +X 8\n" + std::string{2, 2, 0, 8, 9},
         std::string("HDR 扫描线字节数无效")},
        {"cut inside the pixels", cut, std::string("failed to fill whole buffer")},
    };
    // Each case writes to the same file name, so a case must be sampled before the next one is
    // written.
    for (const auto& c : cases) {
        const auto file = dir.write("case.hdr", c.bytes);
        const auto sampled = sample_radiance_hdr(file);
        if (const auto* size = std::get_if<PixelSize>(&c.outcome)) {
            ASSERT_TRUE(sampled.has_value()) << c.name << ": " << sampled.error();
            EXPECT_EQ(sampled->size, *size) << c.name;
            // Three bytes a pixel with no row padding, the layout that pixel_of() relies on.
            EXPECT_EQ(sampled->pixels.size(), std::size_t{size->width} * size->height * 3) << c.name;
        } else {
            ASSERT_FALSE(sampled.has_value()) << c.name;
            EXPECT_EQ(sampled.error(), std::get<std::string>(c.outcome)) << c.name;
        }
    }
    // Here the sampler passes on the system's own text; generate_hdr_preview() has a message of
    // its own for a missing file.
    EXPECT_EQ(sample_radiance_hdr(dir / "missing.hdr").error(), "No such file or directory");
}

TEST(RadianceSampler, OrientationIsNeverFlipped) {
    ScratchDir dir;
    // Columns and rows leave their mark: R from the column, G and B from the row.
    const PixelAt pattern = [](std::uint32_t column, std::uint32_t row) {
        // 4096 / 512 and 2048 / 256 both give eight bands, so R and B rise once from 1 to 8 across
        // the picture and any mirroring would swap their ends. G repeats every eight rows and
        // shows a shift by a single row.
        return Rgbe{small(column / 512), small(row), small(row / 256), 136};
    };
    std::vector<RgbImage> pictures;
    for (const char* resolution : {"-Y 2048 +X 4096", "+Y 2048 +X 4096", "-Y 2048 -X 4096"}) {
        // The pixel data is in the same file order each time; only the signs in the resolution
        // line change.
        const auto file = dir.write("orientation.hdr", radiance_file(resolution, 4096, 2048, pattern));
        auto sampled = sample_radiance_hdr(file);
        ASSERT_TRUE(sampled.has_value()) << resolution << ": " << sampled.error();
        pictures.push_back(std::move(*sampled));
    }
    EXPECT_EQ(pictures[0].size, (PixelSize{1280, 640}));
    // Equal pictures prove that the signs are accepted but do not move any pixel.
    EXPECT_EQ(pictures[1], pictures[0]);
    EXPECT_EQ(pictures[2], pictures[0]);
    // Top left is file row 1, column 1; bottom right file row 2046, column 4094.
    EXPECT_EQ(pixel_of(pictures[0], 0, 0), (std::array<std::uint8_t, 3>{186, 212, 186}));
    // Row 2046 leaves 6 modulo 8, so G has mantissa 7 and byte 240. Column 4094 / 512 and row 2046
    // / 256 are both 7, so R and B have mantissa 8 and byte 242.
    EXPECT_EQ(pixel_of(pictures[0], 1279, 639), (std::array<std::uint8_t, 3>{242, 240, 242}));
}

TEST(RadianceSampler, PixelsAreExact) {
    ScratchDir dir;
    struct Case {
        Rgbe pixel;
        std::array<std::uint8_t, 3> rgb;
    };
    const Case cases[] = {
        {{128, 64, 32, 129}, {186, 155, 123}},  // linear (1.0, 0.5, 0.25)
        {{200, 100, 50, 0}, {0, 0, 0}},         // E = 0 is black
        {{255, 255, 255, 200}, {255, 255, 255}},
        {{255, 255, 255, 1}, {0, 0, 0}},  // 255 × 2^-135, a subnormal float: 0 after rounding
    };
    for (const auto& c : cases) {
        // Eight is the narrowest width the sampler takes, and it is small enough that no pixel is
        // dropped.
        const auto file = dir.write("pixel.hdr", radiance_file("-Y 1 +X 8", 8, 1, solid(c.pixel)));
        const auto sampled = sample_radiance_hdr(file);
        ASSERT_TRUE(sampled.has_value()) << sampled.error();
        ASSERT_EQ(sampled->size, (PixelSize{8, 1}));
        for (std::uint32_t column = 0; column < 8; ++column) EXPECT_EQ(pixel_of(*sampled, column, 0), c.rgb);
    }

    // Each target pixel is the source pixel under its centre: column 2j + 1 and row
    // ⌊(2k + 1) × H / (2h)⌋ of a 2560 × 37 file sampled to 1280 × 19.
    const std::uint32_t width = 2560;
    const std::uint32_t height = 37;
    // R and G together repeat only after 64 columns and B after 8 rows, so a sample taken from a
    // neighbouring column or row shows up as a different colour.
    const PixelAt own_place = [](std::uint32_t column, std::uint32_t row) {
        return Rgbe{small(column), small(column / 8), small(row), 136};
    };
    const auto file = dir.write("places.hdr", radiance_file("-Y 37 +X 2560", width, height, own_place));
    const auto sampled = sample_radiance_hdr(file);
    ASSERT_TRUE(sampled.has_value()) << sampled.error();
    ASSERT_EQ(sampled->size, (PixelSize{1280, 19}));
    // There are 1280 × 19 = 24,320 pixels to compare, so mismatches are counted and only the first
    // five are described.
    int wrong = 0;
    for (std::uint32_t k = 0; k < 19; ++k) {
        // Worked out apart from sampling_map(), so that a mistake there cannot hide in the
        // expectation. For k = 1 this is 3 × 37 / 38 = 2.
        const std::uint32_t row = (2 * k + 1) * height / (2 * 19);
        for (std::uint32_t j = 0; j < 1280; ++j) {
            const Rgbe source = own_place(2 * j + 1, row);
            // At E = 136 a mantissa is the linear value itself, so it can go straight into the
            // tone curve.
            const std::array<std::uint8_t, 3> expected{tone_map_channel(source.r), tone_map_channel(source.g),
                                                       tone_map_channel(source.b)};
            // The counter goes up only after a mismatch, because && skips its right side when the
            // pixels are equal.
            if (pixel_of(*sampled, j, k) != expected && ++wrong <= 5)
                ADD_FAILURE() << "target (" << j << ", " << k << ") is not source (" << 2 * j + 1 << ", " << row << ")";
        }
    }
    EXPECT_EQ(wrong, 0);
}

// ---- the branch ------------------------------------------------------------------------------------

class HdrBranch : public ::testing::Test {
protected:
    // Provides the library root in which cached pairs land, apart from the source files in dir.
    LibrarySandbox library;
    ScratchDir dir;

    // 64 × 16 lies within both the preview and the thumbnail limit, so the two pictures keep the
    // source size. The default pixel is linear (1.0, 0.5, 0.25).
    fs::path small_radiance(const std::string& name, Rgbe pixel = {128, 64, 32, 129}) {
        return dir.write(name, radiance_file("-Y 16 +X 64", 64, 16, solid(pixel)));
    }
    // Spelled out by hand and not taken from hdr_preview_paths(), so that comparing the two checks
    // the location.
    fs::path cache_folder() const { return library.library_root() / "vantorel/shared/temp/hdr-previews"; }
};

TEST_F(HdrBranch, WritesThePairBesideTheFileOrIntoTheCache) {
    const auto sky = small_radiance("hdri/sky.hdr");
    // With true the pair is wanted beside the source, named after its stem; with false it goes
    // into the cache.
    const auto beside = generate_hdr_preview(sky, true);
    ASSERT_TRUE(beside.has_value()) << beside.error();
    EXPECT_EQ(*beside, (PreviewPathTexts{(dir / "hdri/sky.preview-thumb.jpg").string(),
                                         (dir / "hdri/sky.preview.jpg").string()}));
    EXPECT_EQ(file_size_of(beside->preview), (PixelSize{64, 16}));
    // The thumbnail is not enlarged to its limit either.
    EXPECT_EQ(file_size_of(beside->thumbnail), (PixelSize{64, 16}));
    expect_near_colour(average_colour(beside->preview), {186, 155, 123});

    // A current pair already lies beside the file, yet the answer has to name the cache pair: the
    // flag decides, not what happens to exist.
    const auto linked = generate_hdr_preview(sky, false);
    ASSERT_TRUE(linked.has_value()) << linked.error();
    EXPECT_EQ(*linked, preview_path_texts(hdr_preview_paths(sky)));
    EXPECT_EQ(fs::path(linked->thumbnail).parent_path(), cache_folder());

    // Through the single entry with the kind "hdr" (and a word that normalises to it).
    const auto other = small_radiance("hdri/other.hdr");
    const auto generated = generate_local_preview_image(other, "hdr", true);
    ASSERT_TRUE(generated.has_value()) << generated.error();
    EXPECT_EQ(generated->preview, (dir / "hdri/other.preview.jpg").string());
    const auto environment = generate_local_preview_image(other, "HDRI", false);
    ASSERT_TRUE(environment.has_value()) << environment.error();
    EXPECT_EQ(environment->preview, hdr_preview_paths(other).preview.string());
}

// Relies on the order of writes: the pair is created after the source, so its file times are not
// older and it counts as current. The content of the two files plays no part, as one letter each
// is enough.
TEST_F(HdrBranch, CurrentPairIsAnsweredWithoutOpeningTheSource) {
    // The source is no picture at all: only an answer from the file times can succeed.
    const auto source = dir.write("hdri/broken.hdr", "not a picture");
    const PreviewPathPair side{dir / "hdri/broken.preview-thumb.jpg", dir / "hdri/broken.preview.jpg"};
    // Run before the pair exists, this proves that the source cannot be decoded and that the later
    // success must come from the shortcut.
    ASSERT_FALSE(generate_hdr_preview(source, true).has_value());
    dir.write("hdri/broken.preview-thumb.jpg", "t");
    dir.write("hdri/broken.preview.jpg", "p");
    const auto thumbnail_time = fs::last_write_time(side.thumbnail);
    const auto preview_time = fs::last_write_time(side.preview);

    EXPECT_EQ(generate_hdr_preview(source, true), preview_path_texts(side));
    // Unchanged times show that the pair was reported and not written again.
    EXPECT_EQ(fs::last_write_time(side.thumbnail), thumbnail_time);
    EXPECT_EQ(fs::last_write_time(side.preview), preview_time);
    // The listing also rules out temporary files left behind by the failed first call.
    EXPECT_EQ(ScratchDir::names_in(dir / "hdri"),
              (std::set<std::string>{"broken.hdr", "broken.preview-thumb.jpg", "broken.preview.jpg"}));
}

TEST_F(HdrBranch, FallbackWrite) {
    // The side pair is blocked by a folder named like its thumbnail: the cache pair is written.
    const auto sky = small_radiance("hdri/sky.hdr");
    // A folder cannot be replaced by a JPEG file, which makes the write fail without touching
    // permissions.
    fs::create_directories(dir / "hdri/sky.preview-thumb.jpg");
    const auto fell_back = generate_hdr_preview(sky, true);
    ASSERT_TRUE(fell_back.has_value()) << fell_back.error();
    // The caller sees plain success; only the returned paths tell that the cache was used.
    EXPECT_EQ(*fell_back, preview_path_texts(hdr_preview_paths(sky)));
    EXPECT_TRUE(fs::is_regular_file(fell_back->thumbnail));
    EXPECT_TRUE(fs::is_regular_file(fell_back->preview));

    // The cache is blocked too, by a file where its folder should be.
    const auto dusk = small_radiance("hdri/dusk.hdr");
    // A second source is needed because the first one already has its pair in the cache.
    fs::create_directories(dir / "hdri/dusk.preview-thumb.jpg");
    // The folder has to go before a file can take its name. With a file there, nothing can be
    // created below it.
    fs::remove_all(cache_folder());
    ScratchDir::write_at(cache_folder(), "in the way");
    const RgbImage probe{{1, 1}, {0, 0, 0}};
    // The same writer is run on the same blocked path to obtain the system's reason, so the
    // messages below can be compared in full without fixing that text here.
    const auto cause = write_preview_jpeg(hdr_preview_paths(dusk).thumbnail, probe);
    ASSERT_FALSE(cause.has_value());
    // The side pair fails first and the cache second; the message carries the reason of the cache
    // attempt.
    EXPECT_EQ(generate_hdr_preview(dusk, true).error(), "写入 HDR/EXR 预览缓存失败：" + cause.error());

    // Kept in the cache (a linked resource) and the cache blocked.
    EXPECT_EQ(generate_hdr_preview(dusk, false).error(), "写入 HDR/EXR 预览图失败：" + cause.error());
}

TEST_F(HdrBranch, RefusalsAndTheGeneralDecoder) {
    // Missing files and folders.
    fs::create_directories(dir / "folder.hdr");
    EXPECT_EQ(generate_hdr_preview(dir / "missing.exr", true).error(), "HDR/EXR 文件不存在或已被移动");
    EXPECT_EQ(generate_hdr_preview(dir / "folder.hdr", true).error(), "HDR/EXR 文件不存在或已被移动");
    EXPECT_EQ(generate_hdr_preview(dir / "missing.exr/below.exr", true).error(), "HDR/EXR 文件不存在或已被移动");
    // File information that cannot be read is no missing file: it names its cause.
    fs::create_symlink("loop.exr", dir / "loop.exr");
    const auto looped = generate_hdr_preview(dir / "loop.exr", true);
    ASSERT_FALSE(looped);
    EXPECT_EQ(looped.error(), "无法读取 HDR/EXR 文件信息：" + platform::errno_text(ELOOP));
    // 304 characters exceed the usual limit of 255 for one file name, which gives ENAMETOOLONG.
    const auto long_name = generate_hdr_preview(dir / (std::string(300, 'n') + ".exr"), true);
    ASSERT_FALSE(long_name);
    EXPECT_EQ(long_name.error(), "无法读取 HDR/EXR 文件信息：" + platform::errno_text(ENAMETOOLONG));

    // A 4-pixel-wide Radiance file (flat scanlines) fails in the sampler but, being small, gets
    // its pair from the general decoder.
    std::string narrow = radiance_header("-Y 2 +X 4");
    // Eight pixels fill 4 × 2, each stored plainly as 128, 64, 32, 129, that is linear (1.0, 0.5,
    // 0.25).
    for (int i = 0; i < 8; ++i) narrow += std::string{'\x80', '\x40', '\x20', '\x81'};
    const auto narrow_file = dir.write("narrow.hdr", narrow);
    // Pins the sampler's refusal first, so the pair below can only come from the general decoder.
    ASSERT_EQ(sample_radiance_hdr(narrow_file).error(), "不支持的 HDR 扫描线宽度");
    const auto narrow_pair = generate_hdr_preview(narrow_file, true);
    ASSERT_TRUE(narrow_pair.has_value()) << narrow_pair.error();
    EXPECT_EQ(file_size_of(narrow_pair->preview), (PixelSize{4, 2}));
    expect_near_colour(average_colour(narrow_pair->preview), {186, 155, 123});

    // Large files are not decoded whole.
    const auto big_exr = dir / "big.exr";
    sparse_file(big_exr, "", mebibytes_400);
    EXPECT_EQ(generate_hdr_preview(big_exr, true).error(), "EXR 文件较大，需要使用 Blender 图像组件安全生成预览");
    const auto big_hdr = dir / "big.hdr";
    // The header and resolution are valid, and the zeros after them are no scanline start of 2, 2.
    // The wrapped scanline error therefore shows that the sampler did run on this file.
    sparse_file(big_hdr, radiance_header("-Y 2048 +X 4096"), mebibytes_400);
    EXPECT_EQ(generate_hdr_preview(big_hdr, true).error(), "大型 HDR 流式采样失败：不支持的 HDR 扫描线编码");
    // Only the extension ".hdr" goes to the sampler: a large Radiance file named otherwise gets the
    // EXR message.
    const auto big_other = dir / "big.pic";
    sparse_file(big_other, radiance_header("-Y 2048 +X 4096"), mebibytes_400);
    EXPECT_EQ(generate_hdr_preview(big_other, true).error(), "EXR 文件较大，需要使用 Blender 图像组件安全生成预览");
    // All three large files share the stem "big", so this one name covers each of them.
    EXPECT_FALSE(fs::exists(dir / "big.preview.jpg"));
}

TEST_F(HdrBranch, OpenExrThroughTheGeneralDecoder) {
    // A small half-float file: its preview fits 1280.
    const int width = 1600;
    const int height = 200;
    std::vector<float> colour_row;
    for (int i = 0; i < width; ++i) colour_row.insert(colour_row.end(), {1.0f, 0.5f, 0.25f});
    const auto half = dir / "half.exr";
    // Only one row of 1600 pixels is in memory; repeat_first_row turns it into all 200.
    write_float_file(half, "openexr", width, height, colour_row, {.stored_type = "half", .repeat_first_row = true});
    const auto pair = generate_hdr_preview(half, true);
    ASSERT_TRUE(pair.has_value()) << pair.error();
    // The longer side sets the scale: 1600 to 1280 is 0.8, so 200 becomes 160. The thumbnail uses
    // 0.2 and gets 320 × 40.
    EXPECT_EQ(file_size_of(pair->preview), (PixelSize{1280, 160}));
    EXPECT_EQ(file_size_of(pair->thumbnail), (PixelSize{320, 40}));
    expect_near_colour(average_colour(pair->preview), {186, 155, 123});

    // A grey picture's one channel is replicated into three.
    {
        auto images = image_library();
        // Calls the library directly because write_float_file() above is fixed to three channels.
        std::vector<float> grey(64 * 8, 1.0f);
        ASSERT_TRUE((*images)->write_float_file(dir / "grey.exr", "openexr", 64, 8, 1, grey.data(), {}));
    }
    const auto grey = generate_hdr_preview(dir / "grey.exr", true);
    ASSERT_TRUE(grey.has_value()) << grey.error();
    expect_near_colour(average_colour(grey->preview), {186, 186, 186});

    // One pixel above the decoder's limit, refused from the header before decoding.
    std::vector<float> wide_row(4097 * 3, 0.5f);
    const auto huge = dir / "huge.exr";
    write_float_file(huge, "openexr", 4097, 4096, wide_row,
                     {.stored_type = "half", .compression = "zip", .repeat_first_row = true});
    // Keeps the file out of the large-file refusal, so the error below must come from its
    // resolution.
    ASSERT_LE(fs::file_size(huge), 268'435'456u);
    // The trace has to exist before the call it observes. Staying empty proves that no level was
    // decoded before the refusal.
    ScopedDecodedHdrLevelTrace trace;
    EXPECT_EQ(generate_hdr_preview(huge, true).error(), "HDR 分辨率超过安全预览限制");
    EXPECT_TRUE(trace.levels().empty());
}

TEST_F(HdrBranch, TiledExrIsDecodedFromAReducedLevel) {
    // 2600 × 700 fits to 1280 × 345; its levels are 2600 × 700, 1300 × 350, 650 × 175, …: the
    // smallest that still covers the target is 1300 × 350.
    const int width = 2600;
    const int height = 700;
    std::vector<float> pixels(static_cast<std::size_t>(width) * height * 3);
    for (std::size_t i = 0; i < pixels.size(); i += 3) {
        pixels[i] = 1.0f;
        pixels[i + 1] = 0.5f;
        pixels[i + 2] = 0.25f;
    }
    const auto tiled = dir / "tiled.exr";
    write_float_file(tiled, "openexr", width, height, pixels, {.stored_type = "half", .mip_levels = true});
    {
        // Confirms that the written file really has its levels; otherwise the trace below would
        // say nothing about how one is chosen.
        auto opened = open_image_file(tiled);
        ASSERT_TRUE(opened.has_value()) << opened.error();
        ASSERT_GE(opened->reader->level_sizes().size(), 3u);
        EXPECT_EQ(opened->reader->level_sizes()[1], (ImageLevelSize{1300, 350}));
    }

    ScopedDecodedHdrLevelTrace trace;
    const auto pair = generate_hdr_preview(tiled, true);
    ASSERT_TRUE(pair.has_value()) << pair.error();
    // A single entry means one decode served both pictures: the thumbnail is not read from a level
    // of its own.
    EXPECT_EQ(trace.levels(), (std::vector<DecodedHdrLevel>{{1, {1300, 350}}}));
    // The sizes follow the full picture, not the level: 700 × 1280 / 2600 = 344.6 rounds to 345,
    // and 700 × 320 / 2600 = 86.2 rounds to 86.
    EXPECT_EQ(file_size_of(pair->preview), (PixelSize{1280, 345}));
    EXPECT_EQ(file_size_of(pair->thumbnail), (PixelSize{320, 86}));
    expect_near_colour(average_colour(pair->preview), {186, 155, 123});

    // A file without levels is read whole.
    const auto flat = dir / "flat.exr";
    write_float_file(flat, "openexr", width, height, pixels, {.stored_type = "half"});
    // A separate trace, so that the entry from the tiled file does not mix with this one.
    ScopedDecodedHdrLevelTrace flat_trace;
    ASSERT_TRUE(generate_hdr_preview(flat, true).has_value());
    EXPECT_EQ(flat_trace.levels(), (std::vector<DecodedHdrLevel>{{0, {2600, 700}}}));
}

}  // namespace
