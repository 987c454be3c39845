/*
 * Checks the built-in PNG, WAV, GLB and MP4 samples, then the staging step that writes a sample
 * into ComfyUI's input folder. The PNG, WAV and GLB tests assert the total size first and only
 * then read fields at fixed offsets through the little-endian helpers. PNG and MP4 are also opened
 * with libpng and FFmpeg, so the bytes must satisfy a real decoder too. The StageSample tests work
 * in a scratch folder and compare returned names, error texts and the bytes on disk.
 */
#include "workflow_probe/smoke_samples.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <png.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "base/base64_text.hpp"
#include "fakes/comfyui_trees.hpp"
#include "support/scratch_dir.hpp"

namespace {

using namespace vantorel::workflow_probe;
namespace fs = std::filesystem;

// Binary mode keeps the bytes untranslated. A file that can't be opened reads as an empty string,
// so a missing file shows up as a mismatch with the expected content.
std::string read_sample_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Little-endian read, from the highest byte down: 74 00 00 00 (hex) gives 0x74 = 116. The cast to
// unsigned char stops bytes of 0x80 and above from sign-extending into the higher bits. There is
// no bounds check, so callers assert the size of the whole sample first.
std::uint32_t u32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}
std::uint16_t u16(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8);
}
float f32(std::string_view bytes, std::size_t at) {
    const std::uint32_t bits = u32(bytes, at);
    float value;
    // Copying the bits avoids the undefined behaviour of reading an integer through a float
    // pointer; 0x3f800000 becomes 1.0.
    std::memcpy(&value, &bits, 4);
    return value;
}

TEST(SmokeSamples, PngIsOneTransparentBlackPixel) {
    const std::string_view png = sample_png_bytes();
    ASSERT_EQ(png.size(), 67u);
    // The 8-byte signature and the 25-byte IHDR chunk put the next chunk at offset 33. PNG stores
    // 00 00 00 0a, which the little-endian helper returns as 0x0a000000.
    EXPECT_EQ(u32(png, 33), 0x0a000000u);  // the IDAT's length (big-endian 10)
    // Read back by libpng, as any image reader would take it.
    png_image image{};
    // libpng rejects the struct unless the version is set before the first call.
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size())) << image.message;
    EXPECT_EQ(image.width, 1u);
    EXPECT_EQ(image.height, 1u);
    // Four 8-bit channels as stored: colour with alpha, no palette, no 16-bit samples.
    EXPECT_EQ(image.format, static_cast<png_uint_32>(PNG_FORMAT_RGBA));
    // Up to here the field described the stored file; from here it tells libpng which layout to
    // write, and PNG_IMAGE_SIZE depends on it.
    image.format = PNG_FORMAT_RGBA;
    // Prefilled with 0xff so that the zeros expected below can only come from the decoder.
    std::vector<unsigned char> pixel(PNG_IMAGE_SIZE(image), 0xff);
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixel.data(), 0, nullptr)) << image.message;
    EXPECT_EQ(pixel, (std::vector<unsigned char>{0, 0, 0, 0}));
}

TEST(SmokeSamples, WavHoldsTenMillisecondsOfSilence) {
    const std::string_view wav = sample_wav_bytes();
    ASSERT_EQ(wav.size(), 124u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    // The RIFF size leaves out its own 8-byte header: 124 - 8 = 116.
    EXPECT_EQ(u32(wav, 4), 116u);
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32(wav, 16), 16u);
    EXPECT_EQ(u16(wav, 20), 1u);     // PCM
    EXPECT_EQ(u16(wav, 22), 1u);     // channels
    EXPECT_EQ(u32(wav, 24), 8000u);  // samples per second
    EXPECT_EQ(u32(wav, 28), 8000u);  // bytes per second
    EXPECT_EQ(u16(wav, 32), 1u);     // block alignment
    EXPECT_EQ(u16(wav, 34), 8u);     // bits per sample
    EXPECT_EQ(wav.substr(36, 4), "data");
    // One byte per sample at 8000 samples per second makes 80 bytes 10 ms. The header takes the
    // first 44 bytes, 44 + 80 = 124.
    EXPECT_EQ(u32(wav, 40), 80u);
    // 8-bit PCM is unsigned, so silence is the midpoint 0x80, not zero.
    EXPECT_EQ(wav.substr(44), std::string(80, '\x80'));
}

TEST(SmokeSamples, GlbHoldsOneTriangle) {
    const std::string_view glb = sample_glb_bytes();
    ASSERT_EQ(glb.size(), 560u);
    EXPECT_EQ(glb.substr(0, 4), "glTF");
    EXPECT_EQ(u32(glb, 4), 2u);
    EXPECT_EQ(u32(glb, 8), 560u);
    // Chunk lengths must be multiples of 4, so the 485 bytes of JSON are padded with three spaces
    // to 488. After the 12-byte file header and 8-byte chunk header, the JSON fills offsets 20 to
    // 507.
    EXPECT_EQ(u32(glb, 12), 488u);
    EXPECT_EQ(glb.substr(16, 4), "JSON");
    ASSERT_EQ(sample_glb_json.size(), 485u);
    EXPECT_EQ(glb.substr(20, 488), std::string(sample_glb_json) + "   ");
    const auto document = nlohmann::json::parse(sample_glb_json);
    EXPECT_EQ(document["asset"]["version"], "2.0");
    EXPECT_EQ(document["buffers"][0]["byteLength"], 44);
    // 44 bytes of binary data: nine floats (36), three 16-bit indices (6) and two bytes of
    // padding. With the chunk header at 508 the data starts at 516 and ends at 560, the file size.
    EXPECT_EQ(u32(glb, 508), 44u);
    // The explicit length keeps the trailing NUL, which belongs to the chunk type.
    EXPECT_EQ(glb.substr(512, 4), std::string_view("BIN\0", 4));
    const float vertices[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(f32(glb, 516 + 4 * i), vertices[i]) << i;
    EXPECT_EQ(u16(glb, 552), 0u);
    EXPECT_EQ(u16(glb, 554), 1u);
    EXPECT_EQ(u16(glb, 556), 2u);
    EXPECT_EQ(glb.substr(558), std::string(2, '\0'));
}

TEST(SmokeSamples, Mp4IsAQuarterSecondOfSixteenPixelMpeg4Video) {
    EXPECT_EQ(sample_mp4_base64.size(), 1196u);
    const auto bytes = decode_video_sample();
    ASSERT_TRUE(bytes) << bytes.error();
    // 1196 base64 characters are 299 groups of four, at most 897 bytes; one padding character
    // leaves 896.
    ASSERT_EQ(bytes->size(), 896u);
    EXPECT_EQ(bytes->substr(4, 8), "ftypisom");
    EXPECT_NE(bytes->find(std::string("\0\0\0\x2cmdat", 8)), std::string::npos);  // a 44-byte media data box

    const vantorel::test::ScratchDir dir;
    const std::string path = (dir / "s.mp4").string();
    vantorel::test::write_text(path, *bytes);
    AVFormatContext* format = nullptr;
    ASSERT_EQ(avformat_open_input(&format, path.c_str(), nullptr, nullptr), 0);
    EXPECT_GE(avformat_find_stream_info(format, nullptr), 0);
    ASSERT_EQ(format->nb_streams, 1u);
    const AVCodecParameters* codec = format->streams[0]->codecpar;
    EXPECT_EQ(codec->codec_type, AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(codec->codec_id, AV_CODEC_ID_MPEG4);
    EXPECT_EQ(codec->width, 16);
    EXPECT_EQ(codec->height, 16);
    // FFmpeg counts duration in units of 1/AV_TIME_BASE second, so 250 ms is 250000.
    EXPECT_EQ(format->duration, 250 * AV_TIME_BASE / 1000);
    avformat_close_input(&format);

    // Three characters are not a complete base64 group, so decoding must report an error.
    const auto broken = decode_video_sample("AAA");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("无法准备视频样本：")) << broken.error();
}

class StageSample : public ::testing::Test {
protected:
    // The fixture doesn't create this folder; staging has to do so.
    fs::path input() const { return dir_ / "comfy" / "input"; }
    vantorel::test::ScratchDir dir_;
};

TEST_F(StageSample, GeneratedSamplesAreNamedByStampAndKind) {
    const struct {
        const char* kind;
        const char* extension;
        std::string bytes;
    } kinds[] = {{"image", "png", std::string(sample_png_bytes())},
                 {"audio", "wav", std::string(sample_wav_bytes())},
                 {"video", "mp4", *decode_video_sample()},
                 {"model3d", "glb", std::string(sample_glb_bytes())}};
    for (const auto& k : kinds) {
        // With no user file, the name takes the extension passed in: the first case gives
        // vantorel-workflow-smoke-1700000000123-image.png.
        const auto staged = stage_sample(input(), k.kind, std::nullopt, 1700000000123, k.extension, k.bytes);
        ASSERT_TRUE(staged) << staged.error();
        const std::string name = std::string("vantorel-workflow-smoke-1700000000123-") + k.kind + "." + k.extension;
        EXPECT_EQ(*staged, (StagedSample{name, input() / name}));
        EXPECT_EQ(read_sample_bytes(input() / name), k.bytes);
    }
    // The same stamp again replaces the file.
    vantorel::test::write_text(input() / "vantorel-workflow-smoke-7-image.png", "old");
    ASSERT_TRUE(stage_sample(input(), "image", std::nullopt, 7, "png", sample_png_bytes()));
    EXPECT_EQ(read_sample_bytes(input() / "vantorel-workflow-smoke-7-image.png"), sample_png_bytes());
    // Neither a user file nor generated bytes leaves nothing to stage, which is an error, not an
    // empty file.
    EXPECT_EQ(stage_sample(input(), "image", std::nullopt, 7, "png", std::nullopt).error(), "没有可用的 image 样本。");
}

TEST_F(StageSample, UserFilesKeepTheirExtension) {
    // Only the last extension counts, with its case kept. A missing extension, one that is just a
    // space, or one that isn't valid UTF-8 falls back to the png passed in.
    const struct {
        const char* file;
        const char* name;
    } cases[] = {
        {"photo.JPG", "vantorel-workflow-smoke-5-image.JPG"},
        {"photo", "vantorel-workflow-smoke-5-image.png"},
        {"photo. ", "vantorel-workflow-smoke-5-image.png"},
        {"photo.\xff", "vantorel-workflow-smoke-5-image.png"},
        {"photo.tar.webp", "vantorel-workflow-smoke-5-image.webp"},
    };
    for (const auto& c : cases) {
        // Each file contains its own name, so the read below proves the user's file was staged and
        // not the generated PNG passed alongside it.
        vantorel::test::write_text(dir_ / "user" / c.file, c.file);
        const auto staged = stage_sample(input(), "image", dir_ / "user" / c.file, 5, "png", sample_png_bytes());
        ASSERT_TRUE(staged) << c.file << ": " << staged.error();
        EXPECT_EQ(staged->file_name, c.name);
        EXPECT_EQ(read_sample_bytes(staged->path), c.file);
    }
}

TEST_F(StageSample, BadUserFilesAndInputFoldersAnswerTheirMessages) {
    // A directory with a plausible audio name: the extension alone must not be enough.
    fs::create_directories(dir_ / "folder.wav");
    EXPECT_EQ(stage_sample(input(), "audio", dir_ / "folder.wav", 1, "wav", sample_wav_bytes()).error(),
              "audio 样本不是文件。");
    const auto missing = stage_sample(input(), "audio", dir_ / "missing.wav", 1, "wav", sample_wav_bytes());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("无法读取 audio 样本：")) << missing.error();
    // Longer than the prefix, so a reason must follow it.
    EXPECT_GT(missing.error().size(), std::string("无法读取 audio 样本：").size());

    // A regular file as the parent makes it impossible to create the input folder beneath it.
    vantorel::test::write_text(dir_ / "file-root", "");
    const auto no_input = stage_sample(dir_ / "file-root" / "input", "image", std::nullopt, 1, "png", sample_png_bytes());
    ASSERT_FALSE(no_input);
    EXPECT_TRUE(no_input.error().starts_with("无法创建 ComfyUI input 目录：")) << no_input.error();

    // A sparse file just over 8 GiB is refused; exactly 8 GiB would pass the size check.
    const fs::path big = dir_ / "big.glb";
    vantorel::test::write_text(big, "");
    fs::resize_file(big, max_user_sample_bytes + 1);
    EXPECT_EQ(stage_sample(input(), "model3d", big, 1, "glb", sample_glb_bytes()).error(), "model3d 样本超过允许的文件大小。");
    // Nothing may be left under the target name after a refusal.
    EXPECT_FALSE(fs::exists(input() / "vantorel-workflow-smoke-1-model3d.glb"));
}

}  // namespace
