/*
 * Makes small movies in a scratch folder, turns them into cover pictures and checks file names,
 * sizes, colours, error texts and log lines. In the cover tests use_video_root runs first and
 * points the settings at the scratch folder; write_movie or dir.write then supplies the input,
 * generate_video_preview answers with two picture paths or a message, and read_picture decodes
 * what was written. Two other tests leave that path: one asks the video library for a verdict on a
 * file's header, the other hands raw frame bytes to copy_video_frame.
 */
#include "preview/files/video_previews.hpp"

#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "preview/files/image_library.hpp"
#include "preview/files/preview_paths.hpp"
#include "preview/files/video_library.hpp"
#include "support/config_sandbox.hpp"
#include "support/sample_videos.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;
using namespace vantorel::preview;
using vantorel::test::ConfigSandbox;
using vantorel::test::ScratchDir;
using vantorel::test::write_movie;

using Rgb = vantorel::test::MovieColour;

// The path is pasted into the JSON unescaped, so the scratch folder's name must not contain quotes
// or backslashes.
void use_video_root(const ConfigSandbox& sandbox, const ScratchDir& dir) {
    ConfigSandbox::write(sandbox.config_dir() / "settings.json",
                         "{\"rootDirectory\":\"" + dir.root().string() + "\",\"activeWorkspace\":\"blender\"}");
}

// read_picture returns an empty Picture for a file it cannot open or decode, so a broken cover
// shows up as a failed size or colour comparison in the calling test.
struct Picture {
    PixelSize size;
    Rgb centre{};
};

Picture read_picture(const std::string& file) {
    auto opened = open_image_file(file);
    if (!opened) return {};
    const auto& format = opened->reader->format();
    // Three bytes per pixel, tightly packed. The cast comes first so that the product is computed
    // in size_t.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(format.width) * format.height * 3);
    if (!opened->reader->read_u8(3, pixels.data())) return {};
    // Offset of the middle pixel's red byte: for 64x48 it is (24 * 64 + 32) * 3 = 4704. The middle
    // is far from the edges, where scaling could blend in other values.
    const std::size_t at = (static_cast<std::size_t>(format.height / 2) * format.width + format.width / 2) * 3;
    return {{static_cast<std::uint32_t>(format.width), static_cast<std::uint32_t>(format.height)},
            {pixels[at], pixels[at + 1], pixels[at + 2]}};
}

// Video and JPEG coding are both lossy, so channels may drift by up to 12. Red and blue below
// still cannot be confused: their first and last channels differ by 190, though their green ones
// differ by only 10.
void expect_near_rgb(const Rgb& got, const Rgb& want) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 12) << "channel " << c;
}

constexpr Rgb red{220, 30, 30};
constexpr Rgb blue{30, 40, 220};

// resize_file needs an existing file, hence the empty one created first. The added length reads as
// zeros and takes no disk blocks where the file system supports holes.
void make_sparse(const fs::path& file, std::uintmax_t bytes) {
    std::ofstream(file, std::ios::binary).close();
    fs::resize_file(file, bytes);
}

TEST(VideoPreviews, CoverFrameAtOneSecondElseAtTheStart) {
    ConfigSandbox sandbox;
    ScratchDir dir;
    use_video_root(sandbox, dir);
    const auto clip = dir / "clips/clip.mp4";
    fs::create_directories(clip.parent_path());
    // Frames 0 to 24 are red and 25 to 49 are blue, so a blue cover can only come from the second
    // half and a red one would mean the opening frame was used.
    write_movie(clip, 1920, 1080, 50, [](int i) { return i < 25 ? red : blue; });

    const auto cover = generate_video_preview(clip, true);
    ASSERT_TRUE(cover.has_value()) << cover.error();
    // With true the pair goes beside the movie; with false, as for the short clip below, it goes
    // to the paths of video_preview_paths.
    EXPECT_EQ(*cover, preview_path_texts(*sidecar_preview_paths(clip, "jpg")));
    const auto preview = read_picture(cover->preview);
    const auto thumbnail = read_picture(cover->thumbnail);
    // Both pictures keep the 16:9 shape: 1920x1080 shrinks by 2/3 to 1280x720 and by 1/6 to
    // 320x180.
    EXPECT_EQ(preview.size, (PixelSize{1280, 720}));
    EXPECT_EQ(thumbnail.size, (PixelSize{320, 180}));
    expect_near_rgb(preview.centre, blue);
    expect_near_rgb(thumbnail.centre, blue);

    // Shorter than a second: the frame at the start.
    const auto short_clip = dir / "clips/short.mov";
    write_movie(short_clip, 64, 48, 12, [](int) { return red; });
    const auto short_cover = generate_video_preview(short_clip, false);
    ASSERT_TRUE(short_cover.has_value()) << short_cover.error();
    EXPECT_EQ(*short_cover, preview_path_texts(video_preview_paths(short_clip)));
    // A movie smaller than the preview limit keeps its own size and is not enlarged.
    EXPECT_EQ(read_picture(short_cover->preview).size, (PixelSize{64, 48}));
    expect_near_rgb(read_picture(short_cover->preview).centre, red);

    // An upper-case extension with the kind word "texture" still gets a cover.
    const auto upper = dir / "clips/CLIP.MP4";
    // clip.mp4 is already in this folder, so the test needs a file system that tells upper from
    // lower case: copy_file throws if the target exists.
    fs::copy_file(short_clip, upper);
    const auto entry = generate_local_preview_image(upper, "texture", true);
    ASSERT_TRUE(entry.has_value()) << entry.error();
    EXPECT_EQ(entry->preview, (dir / "clips/CLIP.preview.jpg").string());
}

TEST(VideoPreviews, RefusalsAndFailures) {
    ConfigSandbox sandbox;
    ScratchDir dir;
    use_video_root(sandbox, dir);
    // A folder with a movie's name: existing is not enough, the path must be a regular file.
    fs::create_directories(dir / "x.mp4");
    EXPECT_EQ(generate_video_preview(dir / "missing.mp4", true).error(), "视频文件不存在或已被移动");
    EXPECT_EQ(generate_video_preview(dir / "x.mp4", true).error(), "视频文件不存在或已被移动");
    dir.write("plain.txt", "a file, not a folder");
    // Looking up a path below a regular file fails differently from a plain missing name, yet the
    // caller gets the same message.
    EXPECT_EQ(generate_video_preview(dir / "plain.txt/y.mp4", true).error(), "视频文件不存在或已被移动");

    // Above 8 GiB: refused before anything is opened, without a log line.
    const auto huge = dir / "huge.mkv";
    // One byte over the limit: 8,589,934,593 bytes.
    make_sparse(huge, 8'589'934'592ULL + 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(generate_video_preview(huge, true).error(), "视频文件过大，已跳过封面生成");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // Bytes no demuxer knows.
    std::string noise(4096, '\0');
    // The bytes are computed from the index, so each run sees the same noise: index 0 gives 0,
    // index 1 gives 187.
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
    const auto junk = dir.write("junk.webm", noise);
    testing::internal::CaptureStderr();
    EXPECT_EQ(generate_video_preview(junk, true).error(), "打开视频文件失败");
    const std::string logged = testing::internal::GetCapturedStderr();
    // rfind with start position 0 can only match at the very beginning, so this is a prefix test.
    // The length check after it makes sure some cause follows the colon.
    EXPECT_EQ(logged.rfind("[preview] 打开视频文件失败：", 0), 0u) << logged;
    EXPECT_GT(logged.size(), std::string("[preview] 打开视频文件失败：\n").size());
    EXPECT_FALSE(fs::exists(dir / "junk.preview.jpg"));
    EXPECT_FALSE(fs::exists(video_preview_paths(junk).preview));

    // A current pair is answered without opening the file.
    const auto undecodable = dir.write("old.mp4", noise);
    // The pair is written after the movie, so neither picture is older than it. The movie holds
    // the same noise that was refused above, so a successful answer cannot come from decoding.
    const auto side = *sidecar_preview_paths(undecodable, "jpg");
    dir.write(side.thumbnail.filename(), "t");
    dir.write(side.preview.filename(), "p");
    EXPECT_EQ(generate_video_preview(undecodable, true), preview_path_texts(side));

    // A concat list dressed as a movie names a real movie beside it: nothing but the file itself
    // is opened.
    write_movie(dir / "real.mov", 32, 32, 2, [](int) { return red; });
    const auto list = dir.write("list.mp4", "ffconcat version 1.0\nfile real.mov\n");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(generate_video_preview(list, true).has_value());
    (void)testing::internal::GetCapturedStderr();  // whichever step notices it logs its message
    EXPECT_FALSE(fs::exists(dir / "list.preview.jpg"));

    // Frames above 64,000,000 pixels.
    const auto giant = dir / "giant.mp4";
    // 9000 * 8000 = 72,000,000 pixels, over the limit with a single frame.
    write_movie(giant, 9000, 8000, 1, [](int) { return red; });
    EXPECT_EQ(generate_video_preview(giant, true).error(), "视频画面过大，无法生成封面");
    EXPECT_FALSE(fs::exists(dir / "giant.preview-thumb.jpg"));
}

TEST(VideoPreviews, WriteFailuresAnswerWithoutTheCause) {
    ConfigSandbox sandbox;
    ScratchDir dir;
    use_video_root(sandbox, dir);
    const auto clip = dir / "media/a.mp4";
    fs::create_directories(clip.parent_path());
    write_movie(clip, 32, 32, 2, [](int) { return blue; });
    // A file where the cache folder belongs, and a folder where the side thumbnail belongs.
    const auto cache_folder = video_preview_paths(clip).thumbnail.parent_path();
    fs::create_directories(cache_folder.parent_path());
    // dir.write takes a path relative to the scratch root, so the absolute cache folder is
    // converted first.
    dir.write(fs::relative(cache_folder, dir.root()), "in the way");
    fs::create_directories(sidecar_preview_paths(clip, "jpg")->thumbnail);

    struct Case {
        bool beside;
        std::string message;
    };
    // Both obstacles stay in place for both rounds: false runs into the file at the cache folder,
    // true into the folder at the side thumbnail's name.
    for (const Case& c : {Case{false, "写入视频封面失败"}, Case{true, "写入视频封面缓存失败"}}) {
        testing::internal::CaptureStderr();
        // The caller gets the bare message; the cause goes only to the log line checked below.
        EXPECT_EQ(generate_video_preview(clip, c.beside).error(), c.message);
        const std::string logged = testing::internal::GetCapturedStderr();
        EXPECT_EQ(logged.rfind("[preview] " + c.message + "：", 0), 0u) << logged;
        EXPECT_GT(logged.size(), ("[preview] " + c.message + "：\n").size()) << "the cause is logged";
    }
}

// The header reading of the import analysis: the container and its streams, no frame.
TEST(VideoHeaders, ReadableUndecodableOrOutOfTime) {
    ScratchDir dir;
    auto videos = video_library();
    ASSERT_TRUE(videos.has_value()) << videos.error();
    const auto good = dir / "good.mov";
    write_movie(good, 32, 32, 10, [](int) { return red; });
    // Read in binary and in full, so the cut below falls at half of the exact byte count.
    const std::string whole = [&] {
        std::ifstream in(good, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    // The movie's index is at its end: half the file has no header left.
    const auto cut = dir.write("cut.mov", whole.substr(0, whole.size() / 2));
    const auto text = dir.write("notes.mp4", "these are notes, not a movie\n");
    const auto sound = dir / "sound.mkv";
    vantorel::test::write_sound_only_movie(sound);
    // The concat list of the cover tests: its demuxer is not among the video containers.
    const auto list = dir.write("list.mp4", "ffconcat version 1.0\nfile good.mov\n");

    using Outcome = VideoHeaderCheck::Outcome;
    struct Case {
        fs::path file;
        Outcome outcome;
        std::string cause;  // "*": FFmpeg's words, whatever they are
    };
    // The sound-only file has an intact container but is still undecodable, with the cause "no
    // video stream". Causes marked "*" only have to be non-empty.
    const Case cases[] = {
        {good, Outcome::readable, ""},
        {cut, Outcome::undecodable, "*"},
        {text, Outcome::undecodable, "Invalid data found when processing input"},
        {sound, Outcome::undecodable, "没有视频流"},
        {list, Outcome::undecodable, "*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.filename().string());
        const auto check = (*videos)->check_video_header(c.file, std::chrono::seconds(30));
        EXPECT_EQ(check.outcome, c.outcome) << check.cause;
        // The EXPECT macros are built to stand unbraced in an if, so this else pairs with the if
        // above it.
        if (c.cause == "*") EXPECT_FALSE(check.cause.empty());
        else EXPECT_EQ(check.cause, c.cause);
    }
    // A limit that has already passed ends the reading at its first question: no verdict.
    EXPECT_EQ((*videos)->check_video_header(good, std::chrono::milliseconds(0)).outcome, Outcome::timed_out);
}

TEST(VideoPreviews, FrameCopy) {
    // Two rows of two pixels, B G R X, with two bytes of padding after each row.
    const std::vector<std::uint8_t> bytes = {1, 2, 3, 0, 4, 5, 6, 0, 9, 9,  //
                                             7, 8, 9, 0, 10, 11, 12, 0, 9, 9};
    // Each pixel loses its X byte and swaps B with R: 1 2 3 0 becomes 3 2 1. The 9 9 padding must
    // not appear.
    const std::vector<std::uint8_t> top_down = {3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10};
    // The same rows in reverse order, as a negative stride asks for.
    const std::vector<std::uint8_t> upright = {9, 8, 7, 12, 11, 10, 3, 2, 1, 6, 5, 4};
    struct Case {
        VideoFrameBytes frame;
        std::expected<std::vector<std::uint8_t>, std::string> want;
    };
    // A view without ownership: bytes must outlive the cases that refer to it.
    const std::span<const std::uint8_t> all(bytes);
    // A row needs 2 * 4 = 8 bytes, so a stride of 7 fails with either sign. Two rows of 10 need 20
    // bytes, so 19 are refused although the last pixel ends at byte 18. With stride 8 the second
    // row starts at the old padding: 9 9 7 8 gives 7 9 9, and 9 0 10 11 gives 10 0 9.
    const Case cases[] = {
        {{2, 2, 10, all}, top_down},
        {{2, 2, -10, all}, upright},
        {{0, 2, 10, all}, std::unexpected("视频画面尺寸无效")},
        {{2, 0, 10, all}, std::unexpected("视频画面尺寸无效")},
        {{2, 2, 7, all}, std::unexpected("视频画面行长度不足")},
        {{2, 2, -7, all}, std::unexpected("视频画面行长度不足")},
        {{2, 2, 10, all.first(19)}, std::unexpected("视频画面数据不完整")},
        {{2, 2, 8, all.first(16)}, std::vector<std::uint8_t>{3, 2, 1, 6, 5, 4, 7, 9, 9, 10, 0, 9}},
    };
    for (const auto& c : cases) {
        const auto got = copy_video_frame(c.frame);
        if (c.want) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(got->size, (PixelSize{c.frame.width, c.frame.height}));
            EXPECT_EQ(got->pixels, *c.want);
        } else {
            EXPECT_EQ(got.error(), c.want.error()) << c.frame.stride;
        }
    }
}

}  // namespace
