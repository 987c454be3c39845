/*
 * Checks how a query image is decoded from memory and loaded from disk, with the exact messages
 * for input that is refused. The helpers make two kinds of input: a real PNG encoded from noise,
 * and a hand-built PNG whose header claims a size it has no pixels for. The latter lets the
 * dimension limits be tested without allocating a large picture.
 */
#include "search/visual_search_image.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "preview/image_library.hpp"
#include "support/scratch_dir.hpp"

namespace vantorel::search {
namespace {

namespace fs = std::filesystem;

// CRC-32 as PNG requires it, worked out bit by bit: the register starts as all ones and is
// inverted at the end.
std::uint32_t crc32(const std::string& bytes) {
    std::uint32_t crc = 0xffffffffu;
    for (const unsigned char b : bytes) {
        crc ^= b;
        // The subtraction gives all ones when the low bit is set and zero otherwise, so the
        // polynomial is applied only for a set bit.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// PNG stores integers with the most significant byte first: 16,385 is 0x4001 and becomes 00 00 40
// 01.
std::string big_endian(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The length counts the data alone, while the checksum covers the type and the data.
std::string png_chunk(const std::string& type, const std::string& data) {
    return big_endian(static_cast<std::uint32_t>(data.size())) + type + data + big_endian(crc32(type + data));
}

// A PNG whose header claims the size; it has no pixel data.
std::string png_header_claiming(std::uint32_t width, std::uint32_t height) {
    // The explicit length keeps the trailing zero bytes, which would otherwise end the literal
    // early.
    const std::string ihdr = big_endian(width) + big_endian(height) + std::string("\x08\x02\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IDAT", "") +
           png_chunk("IEND", "");
}

// The generator starts from a constant and wraps in 32 bits, so the pixels are the same on each
// run. The top byte is used because the low bits of such a generator repeat quickly.
std::vector<std::uint8_t> noise(int width, int height, int channels) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * channels);
    std::uint32_t state = 12345;
    for (auto& p : pixels) {
        state = state * 1664525u + 1013904223u;
        p = static_cast<std::uint8_t>(state >> 24);
    }
    return pixels;
}

// ASSERT macros need a function returning void, so a failure is recorded here and an empty string
// returned.
std::string small_png() {
    auto library = preview::image_library();
    if (!library) {
        ADD_FAILURE() << library.error();
        return {};
    }
    const auto pixels = noise(64, 48, 3);
    auto png = (*library)->encode_png(64, 48, 3, pixels.data());
    if (!png) {
        ADD_FAILURE() << png.error();
        return {};
    }
    return std::string(png->begin(), png->end());
}

std::expected<VisualSearchImage, std::string> decode(const std::string& bytes) {
    return decode_visual_search_image(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

TEST(VisualSearchImage, DecodingFollowsTheLimitsInOrder) {
    const std::string png = small_png();
    std::string padded = png;
    // This is 64 * 1024 * 1024 bytes. The zeros follow the end of the PNG, so the picture still
    // decodes.
    padded.resize(67'108'864, '\0');
    struct Case {
        const char* name;
        std::string bytes;
        std::string message;  // empty: decodes; ending in "：": a prefix followed by a cause
    };
    // Each header breaks one limit: 16,385 by 10 is few pixels but too wide, while 16,384 by 8,193
    // has an accepted width and 134,234,112 pixels.
    const std::vector<Case> cases = {
        {"empty", "", "请选择一张图片进行搜索"},
        {"a PNG padded to exactly 64 MiB", padded, ""},
        {"one byte more", padded + '\0', "图片超过 64 MB 的智能搜图安全限制"},
        {"unknown signature", "plain text, not an image", "读取图片失败："},
        {"16,385 wide", png_header_claiming(16'385, 10), "图片解码所需内存超过智能搜图安全限制"},
        {"too many pixels", png_header_claiming(16'384, 8'193), "图片分辨率超过智能搜图安全限制"},
        {"truncated", png.substr(0, png.size() / 2), "解码图片失败："},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto image = decode(c.bytes);
        if (c.message.empty()) {
            ASSERT_TRUE(image) << image.error();
            EXPECT_EQ(image->width, 64);
            EXPECT_EQ(image->height, 48);
            EXPECT_EQ(image->channels, 3);
        } else if (c.message.ends_with("：")) {
            ASSERT_FALSE(image);
            EXPECT_TRUE(image.error().starts_with(c.message)) << image.error();
            EXPECT_GT(image.error().size(), c.message.size()) << "the cause is missing";
        } else {
            ASSERT_FALSE(image);
            EXPECT_EQ(image.error(), c.message);
        }
    }
}

TEST(VisualSearchImage, TheFormatComesFromTheContentNotTheName) {
    test::ScratchDir dir;
    const std::string png = small_png();
    std::ofstream(dir.root() / "preview.jpg", std::ios::binary) << png;
    const auto image = load_visual_search_image(dir.root() / "preview.jpg");
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 64);
    EXPECT_EQ(sniff_image_format(std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size())), "png");
}

TEST(VisualSearchImage, LoadingAFileRefusesWhatIsNotAUsablePreview) {
    test::ScratchDir dir;
    fs::create_directories(dir.root() / "folder");
    {
        // The inner scope closes the stream, so the PNG bytes are written out before the file is
        // resized.
        std::ofstream sparse(dir.root() / "huge.png", std::ios::binary);
        sparse << small_png();
    }
    // One byte above 64 MiB. The file still begins with a valid PNG, so its size is the only
    // ground for refusal.
    fs::resize_file(dir.root() / "huge.png", 67'108'865);
    struct Case {
        fs::path path;
        std::string message;
    };
    for (const Case& c : {Case{dir.root() / "missing.png", "用于智能搜图的预览图不存在或已被移动"},
                          Case{dir.root() / "folder", "用于智能搜图的预览图无效"},
                          Case{dir.root() / "huge.png", "用于智能搜图的预览图超过安全大小限制"}}) {
        SCOPED_TRACE(c.path.filename().string());
        const auto image = load_visual_search_image(c.path);
        ASSERT_FALSE(image);
        EXPECT_EQ(image.error(), c.message);
    }
}

}  // namespace
}  // namespace vantorel::search
