/*
 * Checks how preview pictures are sized, written and chosen. Real pictures go through
 * decode_image_for_preview, which answers from a current pair, or decodes the source and writes a
 * thumbnail and a preview beside it or into the shared cache. The written files are read back
 * through libjpeg or the image library, while a decode trace shows which decoder ran and at what
 * size. Most tests set up a settings sandbox and a scratch root first, because the cache paths
 * derive from them. The last tests cover dispatch by resource kind and the rules for which files
 * belong to a resource.
 */
#include "preview/files/preview_images.hpp"

#include <unistd.h>

// libjpeg's header needs the standard I/O types first.
#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/temp_names.hpp"
#include "platform/errno_text.hpp"
#include "preview/files/hdr_previews.hpp"
#include "preview/files/image_library.hpp"
#include "preview/files/preview_paths.hpp"
#include "preview/files/resource_own_files.hpp"
#include "support/config_sandbox.hpp"
#include "support/radiance_files.hpp"
#include "support/scratch_dir.hpp"
#include "support/thread_race.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;
using namespace vantorel::preview;
using vantorel::test::ConfigSandbox;
using vantorel::test::ScratchDir;

// A library root inside the scratch folder, named by the sandbox's settings.
void use_root(const ConfigSandbox& sandbox, const ScratchDir& dir) {
    // The root is pasted into the JSON unescaped, so the scratch path must contain no quote or
    // backslash. The workspace named here shows up again in the render-preview paths.
    ConfigSandbox::write(sandbox.config_dir() / "settings.json",
                         "{\"rootDirectory\":\"" + dir.root().string() + "\",\"activeWorkspace\":\"blender\"}");
}

// Writes a grey ramp that brightens from left to right. Its ASSERT lines return from this helper
// only, so the calling test runs on after a failure.
void write_picture(const fs::path& file, const char* format, int width, int height) {
    fs::create_directories(file.parent_path());
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 3);
    // i / 3 is the pixel number and the remainder its column, so the three samples of a pixel are
    // equal. With width 4 the columns get 0, 63, 127 and 191.
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>((i / 3 % width) * 255 / width);
    auto images = image_library();
    ASSERT_TRUE(images) << images.error();
    auto written = (*images)->write_file(file, format, width, height, 3, pixels.data(), "");
    ASSERT_TRUE(written) << written.error();
}

void write_png(const fs::path& file, int width, int height) { write_picture(file, "png", width, height); }

// Any failure gives 0 by 0, so a missing or unreadable file fails the size comparison in the test
// instead of crashing it.
PixelSize image_size(const std::string& file) {
    auto images = image_library();
    if (!images) return {};
    auto in = (*images)->open_file(file);
    if (!in) return {};
    return {static_cast<std::uint32_t>((*in)->format().width), static_cast<std::uint32_t>((*in)->format().height)};
}

// The longer side is brought down to the limit and the other side takes the same scale: 4000 by
// 3000 in 1280 scales by 0.32 to 1280 by 960. A picture that already fits keeps its size, so
// nothing is enlarged.
TEST(PreviewImages, FitPreviewSize) {
    struct Case {
        PixelSize size;
        std::uint32_t limit;
        PixelSize fitted;
    };
    const Case cases[] = {
        {{4000, 3000}, 1280, {1280, 960}},
        {{1280, 960}, 320, {320, 240}},  // the thumbnail of that preview
        {{1, 5000}, 1280, {1, 1280}},
        {{5000, 1}, 1280, {1280, 1}},
        {{1280, 1280}, 1280, {1280, 1280}},
        {{3, 2}, 1280, {3, 2}},
        {{320, 200}, 320, {320, 200}},
        {{2560, 1001}, 1280, {1280, 501}},  // 500.5 rounds away from zero
        {{3, 2000}, 320, {1, 320}},         // 0.48 rounds up to the minimum 1
    };
    for (const auto& c : cases)
        EXPECT_EQ(fit_preview_size(c.size.width, c.size.height, c.limit), c.fitted)
            << c.size.width << " x " << c.size.height << " in " << c.limit;
}

// ---- writing preview files ---------------------------------------------------------------------

RgbImage solid_image(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 3> rgb) {
    // Pixels are packed as three bytes each with no padding between rows; 64 by 48 makes 9216
    // bytes.
    RgbImage image{{width, height}, {}};
    for (std::uint32_t i = 0; i < width * height; ++i) image.pixels.insert(image.pixels.end(), rgb.begin(), rgb.end());
    return image;
}

struct JpegErrors {
    // Has to stay the first member: libjpeg hands back a pointer to this manager, and jump_out
    // casts it to the enclosing struct.
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// libjpeg's own error_exit ends the process, and a replacement must not return to the library.
// Jumping is valid only while the function that called setjmp is still running.
[[noreturn]] void jump_out(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1); }

// What libjpeg reads of a file: its components and sample precision, its first two quantisation
// tables, and whether every scanline decodes.
struct JpegFacts {
    int components = 0;
    int precision = 0;
    std::vector<std::uint16_t> luma_table;
    std::vector<std::uint16_t> chroma_table;
    // Set as the last step of read_jpeg, so true means that the header, every row and the end of
    // the image were read without an error.
    bool decoded = false;
};

// Copies the values out, because the table belongs to the libjpeg object and goes away when that
// is destroyed. A slot with no table gives an empty vector.
std::vector<std::uint16_t> table_values(const JQUANT_TBL* table) {
    if (table == nullptr) return {};
    return {std::begin(table->quantval), std::end(table->quantval)};
}

JpegFacts read_jpeg(const fs::path& file) {
    // Kept in a local for the whole function, since jpeg_mem_src reads from this buffer without
    // copying it.
    const std::string bytes = ScratchDir::read(file);
    JpegFacts facts;
    // Zeroed so that jpeg_destroy_decompress finds nothing to free if creating the decompressor is
    // what fails.
    jpeg_decompress_struct info{};
    JpegErrors errors{};
    info.err = jpeg_std_error(&errors.manager);
    // Must follow jpeg_std_error, which fills in every handler and would overwrite this one.
    errors.manager.error_exit = jump_out;
    // Answers 0 when first called and 1 when jump_out lands here. It has to come before the first
    // call that can fail, as jumping to an unset buffer is undefined.
    if (setjmp(errors.jump) != 0) {
        jpeg_destroy_decompress(&info);
        return facts;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    jpeg_read_header(&info, TRUE);
    facts.components = info.num_components;
    facts.precision = info.data_precision;
    // The tables are available once the header has been read and must be copied before the
    // decompressor is destroyed.
    facts.luma_table = table_values(info.quant_tbl_ptrs[0]);
    facts.chroma_table = table_values(info.quant_tbl_ptrs[1]);
    jpeg_start_decompress(&info);
    // The output width and component count are filled in by jpeg_start_decompress, so the row
    // cannot be sized any earlier.
    std::vector<unsigned char> row(static_cast<std::size_t>(info.output_width) * info.output_components);
    while (info.output_scanline < info.output_height) {
        unsigned char* rows[] = {row.data()};
        // Each call moves output_scanline forward, which is what ends the loop. All rows must be
        // read, because jpeg_finish_decompress treats a partly read image as an error.
        jpeg_read_scanlines(&info, rows, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    facts.decoded = true;
    return facts;
}

// The tables libjpeg's own encoder uses at quality 78.
std::pair<std::vector<std::uint16_t>, std::vector<std::uint16_t>> quality_78_tables() {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    // The colour space and component count must be set before jpeg_set_defaults, which derives its
    // settings from them; the quality comes after, since the defaults would reset it.
    info.in_color_space = JCS_RGB;
    info.input_components = 3;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 78, TRUE);
    // No picture is compressed: the tables are filled in as soon as the quality is set.
    auto tables = std::pair(table_values(info.quant_tbl_ptrs[0]), table_values(info.quant_tbl_ptrs[1]));
    jpeg_destroy_compress(&info);
    return tables;
}

TEST(WritePreviewJpeg, WritesRgbAtQuality78) {
    ScratchDir dir;
    // Neither folder exists yet, so the writer has to create the whole chain.
    const auto target = dir / "new/folder/wood.preview.jpg";
    ASSERT_TRUE(write_preview_jpeg(target, solid_image(64, 48, {200, 120, 40})));
    const JpegFacts facts = read_jpeg(target);
    EXPECT_TRUE(facts.decoded);
    EXPECT_EQ(facts.components, 3);
    EXPECT_EQ(facts.precision, 8);
    // A JPEG file does not store its quality number, so the quantisation tables stand in for it.
    const auto [luma, chroma] = quality_78_tables();
    EXPECT_EQ(facts.luma_table, luma);
    EXPECT_EQ(facts.chroma_table, chroma);
    EXPECT_EQ(image_size(target.string()), (PixelSize{64, 48}));
}

TEST(WritePreviewJpeg, TemporaryFileBesideTheTargetAndNothingLeft) {
    ScratchDir dir;
    const RgbImage image = solid_image(8, 8, {1, 2, 3});
    const auto folder = dir / "out";

    // The temporary name, shown by a folder standing at it: the write cannot open its file.
    struct Case {
        std::string target_name;
        std::string temp_stem;
    };
    // A target name that is not valid UTF-8 cannot go into the temporary name, so the fixed stem
    // preview is used in its place.
    const Case cases[] = {{"wood.preview.jpg", "wood.preview.jpg"}, {"\xff.jpg", "preview"}};
    for (const auto& c : cases) {
        fs::create_directories(folder);
        // Asking for a number uses it up, and the write takes the following one. If next() answers
        // 41, the write opens a name with 42; nothing else may draw a number in between.
        const std::uint64_t next = base::TempFileSequence::next() + 1;
        const auto temp = folder / fmt::format(".{}.{}.{}.tmp", c.temp_stem, ::getpid(), next);
        fs::create_directories(temp / "keep");  // not empty: the failed write cannot remove it
        EXPECT_FALSE(write_preview_jpeg(folder / c.target_name, image).has_value()) << c.temp_stem;
        EXPECT_FALSE(fs::exists(folder / c.target_name));
        // Clears the obstacle, so that the later listing of the folder shows only what the writer
        // left.
        fs::remove_all(temp);
    }

    // After success only the target is there; a second write replaces it.
    ASSERT_TRUE(write_preview_jpeg(folder / "wood.preview.jpg", image));
    ASSERT_TRUE(write_preview_jpeg(folder / "wood.preview.jpg", solid_image(4, 2, {9, 9, 9})));
    EXPECT_EQ(ScratchDir::names_in(folder), (std::set<std::string>{"wood.preview.jpg"}));
    EXPECT_EQ(image_size((folder / "wood.preview.jpg").string()), (PixelSize{4, 2}));

    // A folder at the target path: the rename fails with the system's text and the temporary
    // file is gone.
    fs::create_directory(folder / "blocked.jpg");
    // The picture itself is written in full; only the final rename onto a folder is refused, with
    // EISDIR.
    const auto blocked = write_preview_jpeg(folder / "blocked.jpg", image);
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error(), platform::errno_text(EISDIR));
    EXPECT_EQ(ScratchDir::names_in(folder), (std::set<std::string>{"wood.preview.jpg", "blocked.jpg"}));

    // A file where the folder should be: the folder cannot be made.
    const auto file = dir.write("plain", "x");
    EXPECT_FALSE(write_preview_jpeg(file / "sub/a.jpg", image).has_value());
}

TEST(WritePreviewJpeg, WritersOfOnePairNeverCollide) {
    ScratchDir dir;
    const PreviewPathPair pair{dir / "pair/x.preview-thumb.jpg", dir / "pair/x.preview.jpg"};
    std::atomic<int> colour{0};
    // Eight threads with four rounds each make 32 writes to the same two targets. Which one lands
    // last is open, but the files must be whole and no temporary may remain.
    const auto results = test::race8([&] {
        bool ok = true;
        for (int round = 0; round < 4; ++round) {
            // The counter gives each write its own grey, from 0 to 31 * 7 = 217, which still fits
            // in a byte.
            const auto value = static_cast<std::uint8_t>(colour.fetch_add(1) * 7);
            // The write stands to the left of the &&, so it runs in every round even after an
            // earlier one has failed.
            ok = write_preview_pair(pair, solid_image(32, 16, {value, value, value}),
                                    solid_image(128, 64, {value, value, value}))
                     .has_value() &&
                 ok;
        }
        return ok;
    });
    for (const bool ok : results) EXPECT_TRUE(ok);
    EXPECT_EQ(ScratchDir::names_in(dir / "pair"), (std::set<std::string>{"x.preview-thumb.jpg", "x.preview.jpg"}));
    EXPECT_TRUE(read_jpeg(pair.thumbnail).decoded);
    EXPECT_EQ(image_size(pair.preview.string()), (PixelSize{128, 64}));
}

TEST(WritePreviewPair, ThumbnailFirstAndStopsAtTheFirstFailure) {
    ScratchDir dir;
    const RgbImage thumbnail = solid_image(32, 16, {5, 5, 5});
    const RgbImage preview = solid_image(128, 64, {5, 5, 5});

    const PreviewPathPair thumbnail_blocked{dir / "a/t.jpg", dir / "a/p.jpg"};
    // A folder at the thumbnail's path makes the first write fail, and the missing preview then
    // shows that the second was not tried.
    fs::create_directories(thumbnail_blocked.thumbnail);
    EXPECT_EQ(write_preview_pair(thumbnail_blocked, thumbnail, preview).error(), platform::errno_text(EISDIR));
    EXPECT_FALSE(fs::exists(thumbnail_blocked.preview));

    const PreviewPathPair preview_blocked{dir / "b/t.jpg", dir / "b/p.jpg"};
    fs::create_directories(preview_blocked.preview);
    EXPECT_EQ(write_preview_pair(preview_blocked, thumbnail, preview).error(), platform::errno_text(EISDIR));
    // The thumbnail written before the failure stays: a failed pair is not rolled back.
    EXPECT_EQ(image_size(preview_blocked.thumbnail.string()), (PixelSize{32, 16}));
}

TEST(WritePreviewPair, FallbackWriteToTheCachePair) {
    ScratchDir dir;
    const PreviewPathPair chosen{dir / "side/t.jpg", dir / "side/p.jpg"};
    const PreviewPathPair cache{dir / "cache/t.jpg", dir / "cache/p.jpg"};
    std::vector<fs::path> attempts;
    auto failing_in = [&](std::vector<fs::path> blocked) {
        return [&attempts, blocked](const PreviewPathPair& pair) -> std::expected<void, std::string> {
            attempts.push_back(pair.thumbnail.parent_path());
            if (std::ranges::find(blocked, pair.thumbnail.parent_path()) != blocked.end())
                return std::unexpected("blocked " + pair.thumbnail.parent_path().filename().string());
            return {};
        };
    };
    const auto written = write_preview_pair_with_fallback(chosen, cache, failing_in({}), "W：", "C：");
    // The answer is the pair that was actually written, so a caller learns from it whether the
    // fallback was taken.
    EXPECT_EQ(written, chosen);
    const auto fell_back = write_preview_pair_with_fallback(chosen, cache, failing_in({dir / "side"}), "W：", "C：");
    EXPECT_EQ(fell_back, cache);
    const auto both = write_preview_pair_with_fallback(chosen, cache, failing_in({dir / "side", dir / "cache"}),
                                                       "W：", "C：");
    // When both writes fail, only the cache's prefix and message are reported; the failure of the
    // chosen pair is dropped.
    EXPECT_EQ(both.error(), (PreviewWriteFailure{"C：", "blocked cache"}));
    EXPECT_EQ(both.error().text(), "C：blocked cache");
    // The chosen pair is the cache pair, compared component by component: no second try.
    attempts.clear();
    // The doubled slash makes the strings differ while the paths compare equal. The single attempt
    // is reported with the chosen pair's prefix, not the cache's.
    const PreviewPathPair equal{dir / "cache//t.jpg", dir / "cache/p.jpg"};
    EXPECT_EQ(write_preview_pair_with_fallback(equal, cache, failing_in({dir / "cache"}), "W：", "C：").error().text(),
              "W：blocked cache");
    EXPECT_EQ(attempts.size(), 1u);
}

TEST(PreviewImages, ImageBranchWritesBesideOrIntoTheCache) {
    ConfigSandbox sandbox;
    ScratchDir dir;
    use_root(sandbox, dir);
    const auto wood = dir / "textures/wood.diffuse.png";
    // 2000 by 500 scales by 0.64 to a preview of 1280 by 320 and by 0.16 to a thumbnail of 320 by
    // 80. The dot inside the name shows that only the last extension is replaced.
    write_png(wood, 2000, 500);

    // Kept beside the file.
    const auto beside = decode_image_for_preview(wood, true, false);
    ASSERT_TRUE(beside.has_value()) << beside.error();
    EXPECT_EQ(beside->thumbnail, (dir / "textures/wood.diffuse.preview-thumb.jpg").string());
    EXPECT_EQ(beside->preview, (dir / "textures/wood.diffuse.preview.jpg").string());
    EXPECT_EQ(image_size(beside->thumbnail), (PixelSize{320, 80}));
    EXPECT_EQ(image_size(beside->preview), (PixelSize{1280, 320}));
    // A current pair is answered as it is.
    const auto written_at = fs::last_write_time(beside->preview);
    EXPECT_EQ(decode_image_for_preview(wood, true, false), beside);
    // The unchanged write time shows that the second call did not write the preview again.
    EXPECT_EQ(fs::last_write_time(beside->preview), written_at);

    // A linked file keeps its previews in the shared cache; thumbnail-only writes no preview.
    const auto linked = dir / "outside/rock.png";
    // Already smaller than the thumbnail limit, so the thumbnail keeps the full 100 by 50.
    write_png(linked, 100, 50);
    const auto cache = texture_preview_cache_paths(linked);
    EXPECT_EQ(cache.thumbnail.parent_path(), dir / "vantorel/shared/temp/texture-previews");
    const auto thumb_only = decode_image_for_preview(linked, false, true);
    ASSERT_TRUE(thumb_only.has_value()) << thumb_only.error();
    EXPECT_EQ(*thumb_only, (PreviewPathTexts{cache.thumbnail.string(), ""}));
    EXPECT_FALSE(fs::exists(cache.preview));
    EXPECT_EQ(image_size(thumb_only->thumbnail), (PixelSize{100, 50}));
    EXPECT_FALSE(fs::exists(dir / "outside/rock.preview-thumb.jpg"));

    // A folder standing at the side thumbnail's path is no current thumbnail: the pair falls back
    // to the cache instead of naming the folder.
    const auto marble = dir / "textures/marble.png";
    write_png(marble, 40, 20);
    fs::create_directories(dir / "textures/marble.preview-thumb.jpg");
    const auto blocked = decode_image_for_preview(marble, true, false);
    ASSERT_TRUE(blocked.has_value()) << blocked.error();
    EXPECT_EQ(*blocked, preview_path_texts(texture_preview_cache_paths(marble)));

    // A read-only resource folder: the pair falls back to the cache.
    if (::geteuid() != 0) {
        const auto locked = dir / "locked/stone.png";
        write_png(locked, 40, 40);
        // Readable but not writable, so the source can still be decoded while nothing can be
        // created beside it. Root ignores these permissions, hence the check around this block.
        fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
        const auto fallback = decode_image_for_preview(locked, true, false);
        // Restored before the ASSERT, which may leave the test early; otherwise the scratch folder
        // could not be cleaned up.
        fs::permissions(dir / "locked", fs::perms::owner_all);
        ASSERT_TRUE(fallback.has_value()) << fallback.error();
        EXPECT_EQ(fallback->thumbnail, texture_preview_cache_paths(locked).thumbnail.string());
    }
}

TEST(PreviewImages, ImageBranchRefusals) {
    ConfigSandbox sandbox;
    ScratchDir dir;
    use_root(sandbox, dir);
    fs::create_directories(dir / "folder.png");
    const auto big = dir / "big.png";
    {
        std::ofstream out(big, std::ios::binary);
        // Seeking to one byte before 300 MiB and writing a single byte gives a file of exactly
        // that size without writing the rest.
        out.seekp(300LL * 1024 * 1024 - 1);
        out.put('\0');
    }
    const auto junk = dir.write("junk.png", "not an image");

    EXPECT_EQ(decode_image_for_preview(dir / "missing.png", true, false).error(), "图片文件不存在或已被移动");
    // A folder gets the same answer as a missing file, even with a picture's extension.
    EXPECT_EQ(decode_image_for_preview(dir / "folder.png", true, false).error(), "图片文件不存在或已被移动");
    EXPECT_EQ(decode_image_for_preview(big, true, false).error(), "图片文件大小超过安全原生预览限制（当前 300.0 MB）");
    EXPECT_FALSE(decode_image_for_preview(junk, true, false).has_value());
    // A source that cannot be decoded must not leave a thumbnail that would later pass for a
    // current one.
    EXPECT_FALSE(fs::exists(dir / "junk.preview-thumb.jpg"));

    // Refused because of the kind word: model has no picture branch, whatever the file is called.
    EXPECT_EQ(generate_local_preview_image(junk, "model", true).error(), "这个资源类型不支持生成图片预览");

    // A poisoned decode lock (in a child process: the lock is process-wide).
    EXPECT_EXIT(
        {
            preview_image_decode_lock().poison_for_test();
            const auto busy = decode_image_for_preview(junk, true, false);
            std::_Exit(!busy && busy.error() == "图片预览繁忙，请稍后重试" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The CRC-32 that PNG stores after each chunk. A correct value is needed for the decoder to accept
// the made-up header and get as far as its size.
std::uint32_t png_crc(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const unsigned char byte : bytes) {
        crc ^= byte;
        // 0 minus the low bit is either zero or, by unsigned wrap-around, all ones, so the
        // polynomial is applied only when the bit shifted out is 1.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A PNG signature and header chunk for an RGB picture of the given size, then a pixel data chunk
// cut short.
std::string png_header_only(std::uint32_t width, std::uint32_t height) {
    // PNG stores its numbers with the highest byte first, so 13 becomes 00 00 00 0D.
    auto be32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    // The explicit length 5 keeps the zero bytes, which would otherwise end the string literal
    // early.
    const std::string chunk = "IHDR" + be32(width) + be32(height) + std::string("\x08\x02\x00\x00\x00", 5);
    // The length 13 counts the two sizes and the five bytes after them but not the chunk's name,
    // whereas the CRC covers the name too. The data chunk then announces 1000 bytes and supplies
    // 16.
    return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + chunk + be32(png_crc(chunk)) + be32(1000) + "IDAT" +
           std::string(16, '\0');
}

void set_time(const fs::path& file, fs::file_time_type time) { fs::last_write_time(file, time); }

TEST(PreviewImages, ImageBranchRoadsAndSizes) {
    ConfigSandbox sandbox;
    ScratchDir dir;
    use_root(sandbox, dir);
    write_picture(dir / "a/photo.jpe", "jpeg", 3000, 2000);
    write_picture(dir / "a/photo.png", "png", 3000, 2000);
    write_picture(dir / "a/small.jpg", "jpeg", 320, 200);
    write_picture(dir / "b/big.png", "png", 4000, 3000);

    struct Case {
        fs::path file;
        bool thumbnail_only;
        bool general_only;
        // The one decode that is expected: the decoder taken and the size at which it delivers the
        // picture, before any fitting.
        ImageDecodeStep step;
        PixelSize thumbnail;
        PixelSize preview;  // {0, 0}: no preview text
    };
    // The JPEG road decodes at a reduced size that still covers the target. For 1280, half of 3000
    // is 1500, while a quarter would be only 750; for a thumbnail of 320, an eighth gives 375. The
    // height then follows as 2000 * 320 / 3000 = 213.3, so 213.
    const Case cases[] = {
        {dir / "a/photo.jpe", false, false, {ImageDecodeRoad::jpeg, {1500, 1000}}, {320, 213}, {1280, 853}},
        {dir / "a/photo.png", false, false, {ImageDecodeRoad::general, {3000, 2000}}, {320, 213}, {1280, 853}},
        {dir / "a/photo.jpe", true, false, {ImageDecodeRoad::jpeg, {375, 250}}, {320, 213}, {}},
        {dir / "a/photo.jpe", true, true, {ImageDecodeRoad::general, {3000, 2000}}, {320, 213}, {}},
        // Not larger than the target: decoded whole, kept as it is.
        {dir / "a/small.jpg", true, false, {ImageDecodeRoad::general, {320, 200}}, {320, 200}, {}},
        {dir / "b/big.png", false, false, {ImageDecodeRoad::general, {4000, 3000}}, {320, 240}, {1280, 960}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.string() + (c.thumbnail_only ? " thumbnail-only" : "") +
                     (c.general_only ? " general" : ""));
        // The same source appears in several cases, and a current pair from an earlier one would
        // be answered with no decode at all, so both files are removed first.
        const auto cache = texture_preview_cache_paths(c.file);
        fs::remove(cache.thumbnail);
        fs::remove(cache.preview);
        const ScopedImageDecodeTrace trace({.before_decode = {}, .general_road_only = c.general_only});
        const auto made = decode_image_for_preview(c.file, false, c.thumbnail_only);
        ASSERT_TRUE(made.has_value()) << made.error();
        // Exactly one step even when two files are written: the source is decoded once for the
        // whole pair.
        EXPECT_EQ(trace.steps(), (std::vector<ImageDecodeStep>{c.step}));
        EXPECT_EQ(made->thumbnail, cache.thumbnail.string());
        EXPECT_EQ(image_size(made->thumbnail), c.thumbnail);
        if (c.preview == PixelSize{}) {
            EXPECT_EQ(made->preview, "");
        } else {
            EXPECT_EQ(made->preview, cache.preview.string());
            EXPECT_EQ(image_size(made->preview), c.preview);
        }
    }
    // Beside the file.
    fs::remove(texture_preview_cache_paths(dir / "b/big.png").thumbnail);
    const auto beside = decode_image_for_preview(dir / "b/big.png", true, false);
    ASSERT_TRUE(beside.has_value()) << beside.error();
    EXPECT_EQ(beside->preview, (dir / "b/big.preview.jpg").string());
    EXPECT_EQ(image_size(beside->thumbnail), (PixelSize{320, 240}));
}

TEST(PreviewImages, ImageBranchLimits) {
    ConfigSandbox sandbox;
    ScratchDir dir;
    use_root(sandbox, dir);
    // The size is refused from the header alone, as the pixel data is cut short and could not be
    // decoded anyway.
    const auto claimed = dir.write("claimed.png", png_header_only(12000, 12000));
    // Only 163,850 pixels, far fewer than pictures accepted elsewhere in these tests, so it is the
    // width and not the pixel count that leads to the refusal.
    write_picture(dir / "wide.png", "png", 16'385, 10);
    const ScopedImageDecodeTrace trace;
    EXPECT_EQ(decode_image_for_preview(claimed, true, false).error(), "图片分辨率为 12000 × 12000，超过安全原生预览限制");
    EXPECT_EQ(decode_image_for_preview(dir / "wide.png", true, false).error(), "贴图解码所需内存超过安全限制");
    // Neither file reached a decoder: both limits are applied beforehand.
    EXPECT_TRUE(trace.steps().empty());
    EXPECT_FALSE(fs::exists(dir / "wide.preview-thumb.jpg"));

    // A damaged JPEG answers the decoder's message and leaves no pair.
    write_picture(dir / "cut.jpg", "jpeg", 800, 600);
    std::string damaged = ScratchDir::read(dir / "cut.jpg").substr(0, 700);
    // Breaks the marker so the decoder finds no frame header. The marker must lie within the 700
    // bytes kept, because find would otherwise give no usable index.
    damaged[damaged.find("\xFF\xC0")] = '\x01';  // the frame header marker
    dir.write("cut.jpg", damaged);
    const auto failed = decode_image_for_preview(dir / "cut.jpg", true, true);
    ASSERT_FALSE(failed.has_value());
    EXPECT_FALSE(failed.error().empty());
    EXPECT_FALSE(fs::exists(dir / "cut.preview-thumb.jpg"));
}

TEST(PreviewImages, StoredPairsSpareTheSource) {
    ConfigSandbox sandbox;
    ScratchDir dir;
    use_root(sandbox, dir);
    const auto source = dir / "s/stone.png";
    write_picture(source, "png", 640, 480);
    // Kept so that the real picture can be put back after the source has been overwritten with
    // garbage.
    const std::string good = ScratchDir::read(source);
    const auto pair = *sidecar_preview_paths(source, "jpg");
    ASSERT_TRUE(decode_image_for_preview(source, true, false).has_value());
    const auto now = fs::file_time_type::clock::now();
    // Makes the thumbnail newer than the source and the preview older. It has to be called after
    // each rewrite of the source, which moves the source's time to the present.
    auto hold_times = [&] {
        set_time(source, now - std::chrono::seconds(100));
        set_time(pair.thumbnail, now - std::chrono::seconds(50));
        set_time(pair.preview, now - std::chrono::seconds(200));
    };

    // Thumbnail newer, preview older: thumbnail-only decodes nothing, even a source of garbage.
    dir.write("s/stone.png", "garbage");
    hold_times();
    {
        const ScopedImageDecodeTrace trace;
        // The preview exists but is out of date, and a thumbnail-only request answers with an
        // empty text for it.
        EXPECT_EQ(decode_image_for_preview(source, true, true), (PreviewPathTexts{pair.thumbnail.string(), ""}));
        EXPECT_TRUE(trace.steps().empty());
    }
    // A full request rewrites only the preview.
    dir.write("s/stone.png", good);
    hold_times();
    const auto thumbnail_time = fs::last_write_time(pair.thumbnail);
    EXPECT_EQ(decode_image_for_preview(source, true, false), preview_path_texts(pair));
    EXPECT_EQ(fs::last_write_time(pair.thumbnail), thumbnail_time);
    // The source is dated 100 seconds back, so a later time means the preview was rewritten and is
    // current again.
    EXPECT_GT(fs::last_write_time(pair.preview), now - std::chrono::seconds(100));

    // A current preview and no thumbnail: the thumbnail is made from the preview.
    fs::remove(pair.thumbnail);
    dir.write("s/stone.png", "garbage");
    // Overwriting the source made it the newest file; dating it back makes the preview written
    // above current again.
    set_time(source, now - std::chrono::seconds(100));
    {
        const ScopedImageDecodeTrace trace;
        EXPECT_EQ(decode_image_for_preview(source, true, false), preview_path_texts(pair));
        // The source is garbage now, so the decoded 640 by 480 is the preview itself, which kept
        // the source's size because it fits in 1280.
        EXPECT_EQ(trace.steps(), (std::vector<ImageDecodeStep>{{ImageDecodeRoad::general, {640, 480}}}));
        EXPECT_EQ(image_size(pair.thumbnail.string()), (PixelSize{320, 240}));
    }
}

TEST(PreviewImages, BothPairsBlockedAnswerTheCacheWriteFailure) {
    ConfigSandbox sandbox;
    ScratchDir dir;
    use_root(sandbox, dir);
    const auto source = dir / "t/tile.png";
    write_picture(source, "png", 40, 20);
    // Blocks the first choice with a folder where the thumbnail beside the source belongs.
    fs::create_directories(sidecar_preview_paths(source, "jpg")->thumbnail);
    const auto cache_folder = texture_preview_cache_paths(source).thumbnail.parent_path();
    fs::create_directories(cache_folder.parent_path());
    // A plain file in place of the cache folder blocks the fallback as well. The path is made
    // relative because the scratch helper writes below its own root.
    dir.write(fs::relative(cache_folder, dir.root()), "in the way");
    const auto failed = decode_image_for_preview(source, true, false);
    ASSERT_FALSE(failed.has_value());
    // rfind with position 0 tests only the start of the text. The size check after it makes sure
    // that a cause follows the prefix.
    EXPECT_EQ(failed.error().rfind("写入图片预览缓存失败：", 0), 0u) << failed.error();
    EXPECT_GT(failed.error().size(), std::string("写入图片预览缓存失败：").size());
}

TEST(PreviewImages, ImagePreviewsNeverDecodeAtOnceWhileHdrRunsBeside) {
    ConfigSandbox sandbox;
    ScratchDir dir;
    use_root(sandbox, dir);
    write_picture(dir / "p/one.png", "png", 64, 64);
    write_picture(dir / "p/two.png", "png", 64, 64);
    dir.write("p/sky.hdr", vantorel::test::radiance::radiance_file("-Y 8 +X 16", 16, 8, [](std::uint32_t, std::uint32_t) {
                  return vantorel::test::radiance::Rgbe{128, 128, 128, 128};
              }));

    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<bool> first{true};
    std::atomic<bool> second_entered{false};
    // The two latches fix the order: first_entered tells the main thread that one decode is under
    // way, and release holds that decode there until the other checks are done.
    std::latch first_entered(1);
    std::latch release(1);
    const ScopedImageDecodeTrace trace({.before_decode =
                                            [&](ImageDecodeRoad) {
                                                // Counts the decodes running at this moment; with
                                                // two at once the highest count seen would be 2.
                                                const int now = ++inside;
                                                most = std::max(most.load(), now);
                                                if (first.exchange(false)) {
                                                    first_entered.count_down();
                                                    release.wait();
                                                } else {
                                                    second_entered = true;
                                                }
                                                --inside;
                                            },
                                        .general_road_only = false});
    // Each result is written by one thread and read only after that thread is joined, so no lock
    // is needed.
    std::expected<PreviewPathTexts, std::string> one, two;
    std::thread a([&] { one = decode_image_for_preview(dir / "p/one.png", true, false); });
    // The second thread starts only once the first is inside its decode, or either of them might
    // get there first.
    first_entered.wait();
    std::thread b([&] { two = decode_image_for_preview(dir / "p/two.png", true, false); });
    // The HDR branch takes no decode lock: it finishes while the first image holds it.
    const auto hdr = generate_local_preview_image(dir / "p/sky.hdr", "hdr", true);
    EXPECT_TRUE(hdr.has_value()) << hdr.error();
    EXPECT_FALSE(second_entered.load());
    release.count_down();
    a.join();
    b.join();
    EXPECT_TRUE(one.has_value() && two.has_value());
    EXPECT_TRUE(second_entered.load());
    // Both pictures were decoded, yet there was never more than one decode at a time.
    EXPECT_EQ(most.load(), 1);
}

TEST(PreviewImages, DispatchAndTestSeam) {
    std::vector<std::string> decoded;
    const ScopedPreviewGeneratorFakes fakes({
        .generate = {},
        .decode = [&](const fs::path& path, bool beside, bool thumbnail_only)
            -> std::expected<PreviewPathTexts, std::string> {
            // Writes the two flags into the log entry, so the final comparison also checks how the
            // request's arguments were passed on.
            decoded.push_back(path.filename().string() + (beside ? " beside" : "") + (thumbnail_only ? " thumb" : ""));
            return PreviewPathTexts{"t", "p"};
        },
    });
    // The kind word may carry spaces and capitals and may be English or Chinese; both calls reach
    // the picture decoder.
    EXPECT_EQ(generate_local_preview_image("/x/wood.png", " Texture Map ", true), (PreviewPathTexts{"t", "p"}));
    EXPECT_EQ(generate_local_preview_image("/x/wood.png", "贴图", false), (PreviewPathTexts{"t", "p"}));
    // A video never takes the image branch, whatever its kind word says.
    EXPECT_FALSE(generate_local_preview_image("/x/clip.MP4", "texture", true).has_value());
    // Still two entries, so the video call did not reach the decoder. The upper-case MP4 also
    // shows that the extension's case does not matter.
    EXPECT_EQ(decoded, (std::vector<std::string>{"wood.png beside", "wood.png"}));
}

TEST(ResourceOwnFiles, OwnFilesAndSharedResources) {
    ConfigSandbox sandbox;
    ScratchDir dir;
    use_root(sandbox, dir);
    const auto file = dir.write("lib/oak.mat", "m");
    // One link to the folder and one to the file, to tell apart the file reached by another name
    // from a neighbour reached by another folder name.
    fs::create_directory_symlink(dir / "lib", dir / "alias");
    fs::create_symlink(file, dir / "lib/link.mat");
    dir.write("lib2/oak.mat", "m");
    // This file really exists, so the refusals of oak.thumb.png below come from the naming rule
    // and not from a missing file.
    dir.write("lib/oak.thumb.png", "p");
    LocalResourceFile record;
    // The surrounding spaces are deliberate: the render-preview paths are built from r-1, and the
    // record must still match them.
    record.resource_id = " r-1 ";
    record.file_path = file.string();
    record.metadata_path = (dir / "lib/meta.json").string();

    const auto hdr_pair = hdr_preview_paths(file);
    fs::create_directories(hdr_pair.preview.parent_path());
    // Only the preview is created. The thumbnail is expected to be owned as well, so ownership
    // does not depend on the file being there.
    std::ofstream(hdr_pair.preview) << "p";
    const auto render_png = render_preview_paths("r-1", "png");
    const auto render_jpg = render_preview_paths("r-1", "jpg");
    EXPECT_EQ(render_png.thumbnail.parent_path(), dir / "vantorel/blender/temp/render-previews");
    // The extension passed in affects the preview alone; the thumbnail is shared by both forms.
    EXPECT_EQ(render_png.thumbnail, render_jpg.thumbnail);
    EXPECT_EQ(render_preview_paths(" r-1\t", "png"), render_png);

    struct Case {
        fs::path path;
        bool own;
    };
    const Case cases[] = {
        {file, true},
        {dir / "alias/oak.mat", true},
        {dir / "lib/oak.preview.jpg", true},
        {dir / "lib/oak.preview.png", true},
        {dir / "lib/oak.preview-thumb.jpg", true},
        {dir / "lib/oak.thumb.jpg", true},
        {dir / "lib/oak.thumb.png", false},
        {dir / "other/oak.preview.jpg", false},
        // The same file by other names; a file of the same name in a folder whose name begins
        // with the file's folder's, or reached through a link to its folder, is not.
        {dir / "lib/../lib/oak.mat", true},
        {dir / "lib/./oak.mat", true},
        {dir / "lib/link.mat", true},
        {dir / "lib2/oak.mat", false},
        {dir / "alias/oak.thumb.png", false},
        {dir / "lib/meta.json", true},
        {dir / "lib/other.json", false},
        {hdr_pair.thumbnail, true},
        {hdr_pair.preview, true},
        {hdr_pair.preview.parent_path() / ".." / "hdr-previews" / hdr_pair.preview.filename(), true},
        {dir / "vantorel/shared/temp/hdr-previews/someone-else-thumb.jpg", false},
        {texture_preview_cache_paths(file).preview, true},
        {texture_preview_cache_paths(file).thumbnail, true},
        {video_preview_paths(file).thumbnail, true},
        {"oak.thumb.jpg", false},
        {render_png.preview, true},
        {render_jpg.preview, true},
        {render_png.preview.parent_path() / "other-preview.png", false},
    };
    // One at a time, and all through one check as the records of a page share it.
    OwnedFileCheck check;
    // In the second round the shared check has already seen every path, so its answers must not
    // depend on what it has handled before.
    for (int round = 0; round < 2; ++round)
        for (const auto& c : cases) {
            EXPECT_EQ(is_resource_owned_file(record, c.path), c.own) << c.path;
            EXPECT_EQ(is_resource_owned_file(record, c.path, check), c.own) << c.path;
        }
    // A bare file name is beside a bare file name only.
    LocalResourceFile bare;
    bare.file_path = "oak.mat";
    EXPECT_TRUE(is_resource_owned_file(bare, "oak.thumb.jpg"));
    EXPECT_FALSE(is_resource_owned_file(bare, "lib/oak.thumb.jpg"));

    LocalResourceFile shared;
    for (const char* category : {"HDR", "HDRI", "贴图", "音效", "灵感"}) {
        shared.category = category;
        EXPECT_TRUE(is_shared_resource(shared)) << category;
    }
    shared.category = "模型";
    EXPECT_FALSE(is_shared_resource(shared));
    // The category is still one that is not shared, so the asset type alone is enough to make the
    // resource shared.
    shared.asset_type = "environment";
    EXPECT_TRUE(is_shared_resource(shared));
    shared.asset_type = "";
    shared.category = " HDR";
    EXPECT_TRUE(is_shared_resource(shared));  // its kind still says hdr
    // With an empty asset type and a category outside the list nothing marks the resource as
    // shared.
    shared.category = "道具";
    EXPECT_FALSE(is_shared_resource(shared));
}

}  // namespace
