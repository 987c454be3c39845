/*
 * Checks the scaled JPEG decoder with pictures the tests encode themselves through libjpeg. The
 * encoded bytes go to decode_jpeg_scaled directly or by way of a scratch file, and both routes
 * must give the same picture. JPEG is lossy, so colours that went through the encoder are compared
 * with a tolerance. The choice of scale and the conversion of raw samples to RGB are also called
 * on their own, where exact values can be expected. Bad input must come back as an error value and
 * leave the process able to decode the next file.
 */
#include "preview/files/jpeg_decode.hpp"

// libjpeg's header needs the standard I/O types first.
#include <cstdio>
#include <jpeglib.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch_dir.hpp"

namespace {

using namespace vantorel::preview;
using vantorel::test::ScratchDir;

// A JPEG of the given samples (components per pixel in `space`), at quality 95.
std::vector<std::uint8_t> encode_jpeg(int width, int height, J_COLOR_SPACE space, int components,
                                      const std::vector<std::uint8_t>& samples) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    // The error manager has to be in place before jpeg_create_compress, which already reports
    // through it. The standard one ends the process on a fatal error, so a failed encode stops the
    // test program.
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    // A null buffer with size 0 makes jpeg_mem_dest allocate one itself and replace it by a larger
    // one as needed. The caller owns the result, hence the std::free below.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = components;
    // jpeg_set_defaults reads the input colour space to choose the stored one, so this must be set
    // before it.
    info.in_color_space = space;
    jpeg_set_defaults(&info);  // CMYK is written with the Adobe marker
    // This comes after the defaults, which set a quality of their own and would overwrite it.
    jpeg_set_quality(&info, 95, TRUE);
    jpeg_start_compress(&info, TRUE);
    // jpeg_write_scanlines moves next_scanline on, which is what ends this loop.
    while (info.next_scanline < info.image_height) {
        auto* row = const_cast<JSAMPLE*>(samples.data() +
                                         static_cast<std::size_t>(info.next_scanline) * width * components);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    // The final buffer address and size are settled by jpeg_finish_compress, so the copy is made
    // after it and before the free.
    std::vector<std::uint8_t> bytes(out, out + size);
    std::free(out);
    return bytes;
}

// Red grows to the right, green grows downwards and blue wraps at 256 along the diagonal, so a
// swapped axis or channel would change the picture.
std::vector<std::uint8_t> gradient(int width, int height) {
    std::vector<std::uint8_t> samples(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            auto* p = &samples[(static_cast<std::size_t>(y) * width + x) * 3];
            p[0] = static_cast<std::uint8_t>(x * 255 / width);
            p[1] = static_cast<std::uint8_t>(y * 255 / height);
            p[2] = static_cast<std::uint8_t>((x + y) & 0xFF);
        }
    return samples;
}

// The expected value is the largest of 1, 2, 4 and 8 that keeps the longer side at or above the
// edge, with the scaled side rounded up. 2553 / 8 rounds up to 320 and is accepted, while 2552 / 8
// is exactly 319 and falls back to 4.
TEST(JpegDecode, ScaleDenominator) {
    struct Case {
        std::uint32_t width, height, edge;
        unsigned denominator;
    };
    const Case cases[] = {
        {3000, 2000, 1280, 2}, {3000, 2000, 320, 8}, {1000, 800, 320, 2}, {4096, 4096, 320, 8},
        {4096, 4096, 1280, 2}, {2000, 3000, 1280, 2}, {200, 100, 320, 1}, {2553, 10, 320, 8},
        {2552, 10, 320, 4},    {1280, 1280, 1280, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(jpeg_scale_denominator(c.width, c.height, c.edge), c.denominator)
            << c.width << " × " << c.height << " for " << c.edge;
}

TEST(JpegDecode, PathAndBytesDecodeTheSamePictureAtTheChosenScale) {
    ScratchDir dir;
    const auto bytes = encode_jpeg(1000, 800, JCS_RGB, 3, gradient(1000, 800));
    const auto file = dir.write("g.jpg", std::string(bytes.begin(), bytes.end()));
    const auto from_file = decode_jpeg_scaled(file, 320);
    const auto from_memory = decode_jpeg_scaled(bytes, 320);
    ASSERT_TRUE(from_file.has_value()) << from_file.error();
    ASSERT_TRUE(from_memory.has_value()) << from_memory.error();
    // Half of 1000 is 500 and still covers 320, while a quarter would be 250, so the picture comes
    // out at 500 × 400 and not at the requested edge itself.
    EXPECT_EQ(from_file->size, (PixelSize{500, 400}));
    EXPECT_EQ(*from_file, *from_memory);
    const auto whole = decode_jpeg_scaled(bytes, 1280);
    ASSERT_TRUE(whole.has_value()) << whole.error();
    // An edge larger than the picture does not enlarge it.
    EXPECT_EQ(whole->size, (PixelSize{1000, 800}));

    // Grey pictures come out as RGB with equal channels.
    const auto grey = decode_jpeg_scaled(encode_jpeg(16, 16, JCS_GRAYSCALE, 1, std::vector<std::uint8_t>(256, 90)), 16);
    ASSERT_TRUE(grey.has_value()) << grey.error();
    for (const auto value : grey->pixels) EXPECT_NEAR(value, 90, 2);
}

TEST(JpegDecode, AdobeCmykBecomesRgb) {
    // Stored the Adobe way: 255 - ink.
    struct Case {
        std::array<std::uint8_t, 4> ink;
        std::array<int, 3> rgb;
    };
    for (const Case& c : {Case{{0, 0, 0, 0}, {255, 255, 255}}, Case{{255, 0, 0, 0}, {0, 255, 255}}}) {
        std::vector<std::uint8_t> samples;
        // Full cyan ink, 255, is stored as 0 and must come out with red 0 and the other two
        // channels at 255.
        for (int i = 0; i < 16 * 16; ++i)
            for (const auto ink : c.ink) samples.push_back(static_cast<std::uint8_t>(255 - ink));
        const auto decoded = decode_jpeg_scaled(encode_jpeg(16, 16, JCS_CMYK, 4, samples), 16);
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        for (std::size_t i = 0; i < decoded->pixels.size(); ++i)
            EXPECT_NEAR(decoded->pixels[i], c.rgb[i % 3], 3) << i;
    }
}

TEST(JpegDecode, DamagedOrMissingInputAnswersAMessage) {
    ScratchDir dir;
    auto bytes = encode_jpeg(64, 64, JCS_RGB, 3, gradient(64, 64));
    // Forty bytes keep the start of a real JPEG but end before any picture data, so the decoder
    // accepts the signature and fails later than it does on the GIF header below.
    const std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + 40);
    const auto damaged = decode_jpeg_scaled(cut, 32);
    ASSERT_FALSE(damaged.has_value());
    EXPECT_FALSE(damaged.error().empty());
    const std::vector<std::uint8_t> not_jpeg = {'G', 'I', 'F', '8', '9', 'a', 0, 0};
    EXPECT_FALSE(decode_jpeg_scaled(not_jpeg, 32).has_value());
    EXPECT_FALSE(decode_jpeg_scaled(std::vector<std::uint8_t>{}, 32).has_value());
    EXPECT_FALSE(decode_jpeg_scaled(dir / "missing.jpg", 32).has_value());
    // The process goes on and decodes the next file.
    EXPECT_TRUE(decode_jpeg_scaled(bytes, 32).has_value());
}

// The picture is 2 × 1 pixels, so the layouts need 2, 4, 6 and 8 bytes in turn. Three bytes of
// grey16 or five of rgb are refused with the size message. For grey16 the second byte of each pair
// is kept: {1, 7} gives 7.
TEST(JpegDecode, SamplesToRgb) {
    struct Case {
        JpegPixels layout;
        std::vector<std::uint8_t> samples;
        std::expected<std::vector<std::uint8_t>, std::string> rgb;
    };
    const Case cases[] = {
        {JpegPixels::grey8, {7, 200}, std::vector<std::uint8_t>{7, 7, 7, 200, 200, 200}},
        {JpegPixels::grey16, {1, 7, 9, 200}, std::vector<std::uint8_t>{7, 7, 7, 200, 200, 200}},
        {JpegPixels::rgb, {1, 2, 3, 4, 5, 6}, std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}},
        // 255 × (1 − (C/255 × (1 − K/255) + K/255)) truncated: C = 128, K = 102 gives 76.2, and
        // M = 0 gives exactly 153 (no floating-point rounding down to 152).
        {JpegPixels::cmyk, {0, 255, 0, 0, 128, 0, 255, 102}, std::vector<std::uint8_t>{255, 0, 255, 76, 153, 0}},
        {JpegPixels::rgb, {1, 2, 3, 4, 5}, std::unexpected("JPEG 解码结果尺寸不正确")},
        {JpegPixels::grey16, {1, 2, 3}, std::unexpected("JPEG 解码结果尺寸不正确")},
    };
    for (const auto& c : cases) {
        const auto got = jpeg_pixels_to_rgb(c.layout, 2, 1, c.samples);
        // The expected value decides the branch: a case that holds an error compares the message
        // text instead of the pixels.
        if (c.rgb) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(got->pixels, *c.rgb) << static_cast<int>(c.layout);
        } else {
            EXPECT_EQ(got.error(), c.rgb.error());
        }
    }
}

}  // namespace
