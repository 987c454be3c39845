#include "dcc/drag_image_icon.hpp"


#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "preview/files/image_library.hpp"
#include "support/thread_race.hpp"

namespace {

using namespace vantorel::dcc;
using vantorel::test::expect_all_same;
using vantorel::test::race8;

struct Png {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int bit_depth = 0;
    int colour_type = 0;
};

// The header of a PNG file, read straight from its bytes.
std::optional<Png> png_header(const std::vector<std::uint8_t>& bytes) {
    static const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (bytes.size() < 33 || !std::equal(std::begin(signature), std::end(signature), bytes.begin()))
        return std::nullopt;
    if (std::string(bytes.begin() + 12, bytes.begin() + 16) != "IHDR") return std::nullopt;
    const auto be32 = [&](std::size_t at) {
        return std::uint32_t(bytes[at]) << 24 | std::uint32_t(bytes[at + 1]) << 16 | std::uint32_t(bytes[at + 2]) << 8 |
               std::uint32_t(bytes[at + 3]);
    };
    return Png{be32(16), be32(20), bytes[24], bytes[25]};
}

// Straight RGBA pixels of an 8-bit RGBA PNG.
std::vector<std::uint8_t> decode(const std::vector<std::uint8_t>& bytes) {
    auto images = vantorel::preview::image_library();
    EXPECT_TRUE(images) << images.error();
    if (!images) return {};
    auto input = (*images)->open_png(bytes);
    EXPECT_TRUE(input) << input.error();
    if (!input) return {};
    const auto format = (*input)->format();
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(format.width) * format.height * format.channels);
    EXPECT_TRUE((*input)->read_u8(format.channels, pixels.data()));
    return pixels;
}

std::vector<std::uint8_t> encode_rgb(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::vector<std::uint8_t> pixels;
    for (int i = 0; i < width * height; ++i) pixels.insert(pixels.end(), {r, g, b});
    auto images = vantorel::preview::image_library();
    EXPECT_TRUE(images) << images.error();
    if (!images) return {};
    auto bytes = (*images)->encode_png(width, height, 3, pixels.data());
    EXPECT_TRUE(bytes) << bytes.error();
    return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
}

const std::uint8_t* pixel(const std::vector<std::uint8_t>& rgba, int width, int x, int y) {
    return &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
}

TEST(DragImageIcon, TheBuiltInIconIs128By128Rgba) {
    const auto builtin = builtin_drag_icon_png();
    const auto header = png_header({builtin.begin(), builtin.end()});
    ASSERT_TRUE(header);
    EXPECT_EQ(header->width, 128u);
    EXPECT_EQ(header->height, 128u);
    EXPECT_EQ(header->bit_depth, 8);
    EXPECT_EQ(header->colour_type, 6);
}

TEST(DragImageIcon, TheDefaultImageIsA52By52RgbaPngOfTheIcon) {
    const auto& icon = drag_image_icon();
    EXPECT_EQ(&icon, &drag_image_icon());
    const auto header = png_header(icon);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->width, 52u);
    EXPECT_EQ(header->height, 52u);
    EXPECT_EQ(header->bit_depth, 8);
    EXPECT_EQ(header->colour_type, 6);  // RGBA

    const auto builtin = builtin_drag_icon_png();
    const auto source = decode({builtin.begin(), builtin.end()});
    const auto small = decode(icon);
    ASSERT_EQ(small.size(), 52u * 52u * 4u);

    // The corners are transparent in the source (nothing within 18 pixels of the edge), and so
    // stay at alpha 0 where the filter reaches only that region.
    ASSERT_EQ(pixel(source, 128, 0, 0)[3], 0);
    for (const auto& [x, y] : {std::pair{0, 0}, {3, 0}, {0, 3}, {51, 0}, {0, 51}, {51, 51}, {48, 48}})
        EXPECT_EQ(pixel(small, 52, x, y)[3], 0) << x << "," << y;

    // Inside the translucent blue square the colour comes back un-premultiplied: the same
    // straight colour and alpha as the source, not the darker premultiplied values.
    const auto* blue_source = pixel(source, 128, 30, 45);
    const auto* blue_small = pixel(small, 52, 12, 18);
    for (int k = 0; k < 4; ++k) EXPECT_LE(std::abs(int(blue_small[k]) - int(blue_source[k])), 2) << "channel " << k;
    EXPECT_LT(blue_small[3], 255);
}

TEST(DragImageIcon, PremultiplyAndUndoInIntegers) {
    struct Case {
        std::uint8_t c, a, premultiplied, unpremultiplied;
    };
    // premultiplied = (c*a + 127) / 255; unpremultiplied = min(255, (a/2 + c*255) / a), c if a = 0
    const Case cases[] = {
        {77, 0, 0, 77},       // alpha 0 keeps the channel when undoing
        {200, 255, 200, 200},
        {64, 128, 32, 128},   // (64 + 16320) / 128 = 128
        {1, 1, 0, 255},       // (0 + 255) / 1
        {200, 10, 8, 255},    // (5 + 51000) / 10 = 5100, capped
        {1, 3, 0, 85},        // (1 + 255) / 3 = 85
        {255, 254, 254, 255}, // (127 + 65025) / 254 = 256, capped
        {100, 200, 78, 128},  // (100*200+127)/255 = 78; (100 + 25500) / 200 = 128
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "c=" << int(c.c) << " a=" << int(c.a));
        EXPECT_EQ(premultiply_channel(c.c, c.a), c.premultiplied);
        EXPECT_EQ(unpremultiply_channel(c.c, c.a), c.unpremultiplied);
    }
}

TEST(DragImageIcon, ASourceThatDoesNotDecodeIsAnsweredUnchanged) {
    const auto builtin = builtin_drag_icon_png();
    const std::vector<std::vector<std::uint8_t>> cases = {
        {builtin.begin(), builtin.begin() + 100},  // cut off inside its pixel data
        {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'},
        {},
    };
    for (const auto& corrupt : cases) EXPECT_EQ(make_default_drag_image(corrupt), corrupt);
}

TEST(DragImageIcon, AnRgbSourceBecomesOpaqueRgba) {
    const auto rgb = encode_rgb(16, 10, 10, 20, 30);
    const auto out = make_default_drag_image(rgb);
    const auto header = png_header(out);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->width, 52u);
    EXPECT_EQ(header->colour_type, 6);
    const auto pixels = decode(out);
    ASSERT_EQ(pixels.size(), 52u * 52u * 4u);
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        ASSERT_EQ(pixels[i + 3], 255);
        ASSERT_EQ(pixels[i], 10);
        ASSERT_EQ(pixels[i + 2], 30);
    }
}

TEST(ProcessState, EightThreadsRacingAnAccessorGetOneObject) {
    expect_all_same(race8([] { return static_cast<const void*>(&drag_image_icon()); }));
}

}  // namespace
