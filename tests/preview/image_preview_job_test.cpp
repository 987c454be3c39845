// The pieces of the Blender image preview job that need no library: the job file's name and
// text, the failure decision and message, and the image script under a bare interpreter.
#include "preview/image_preview_job.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/file_utils.hpp"
#include "support/library_sandbox.hpp"
#include "support/scratch_dir.hpp"

namespace fs = std::filesystem;
using namespace vantorel;
using test::ScratchDir;

namespace {

// The id is trimmed before it is hashed, so "\ttex " and "tex" share one job file, while a time
// one second later gives another name.
TEST(ImagePreviewJob, FileNameHashesPrefixTrimmedIdAndSeconds) {
    // 12345 is 0x3039, so as eight little-endian bytes it starts 39 30 and goes on with zeros. The
    // explicit length 8 matters: without it the string would end at the first zero byte and the
    // hash would cover too little.
    const std::string bytes = std::string("image-preview:tex") + std::string("\x39\x30\x00\x00\x00\x00\x00\x00", 8);
    const auto expected = fs::path("/t") / ("image-job-" + base::bytes_sha256_hex(bytes) + ".json");
    EXPECT_EQ(preview::image_preview_job_path("/t", "tex", 12345), expected);
    EXPECT_EQ(preview::image_preview_job_path("/t", "\ttex ", 12345), expected);
    EXPECT_NE(preview::image_preview_job_path("/t", "tex", 12346), expected);
}

// The texts are compared whole, so key order, the absence of spaces and the escaped quote in the
// source path are all part of what is checked. The keys stand in alphabetical order.
TEST(ImagePreviewJob, CompactTextWithItsFiveKeysInOrder) {
    EXPECT_EQ(preview::image_preview_job_text(true, "/c/hdr-previews/x-preview.jpg", "/lib/sky \"1\".exr"),
              R"({"highDynamicRange":true,"maxEdge":1280,"outputPath":"/c/hdr-previews/x-preview.jpg",)"
              R"("quality":78,"sourcePath":"/lib/sky \"1\".exr"})");
    EXPECT_EQ(preview::image_preview_job_text(false, "/o.jpg", "/s.png"),
              R"({"highDynamicRange":false,"maxEdge":1280,"outputPath":"/o.jpg","quality":78,"sourcePath":"/s.png"})");
}

// Either sign is enough: kind "hdr" wins even for a .png, and the extension counts for a texture
// in upper or lower case. A file merely named "exr" has no extension, and ".hdri" is not taken for
// ".hdr".
TEST(ImagePreviewJob, HighDynamicRangeByKindOrExtension) {
    const struct {
        std::string kind;
        std::string file;
        bool expected;
    } cases[] = {{"hdr", "/a/sky.png", true},      {"texture", "/a/wood.EXR", true}, {"texture", "/a/sky.hdr", true},
                 {"texture", "/a/wood.png", false}, {"texture", "/a/exr", false},     {"texture", "/a/x.hdri", false}};
    for (const auto& c : cases)
        EXPECT_EQ(preview::image_preview_is_high_dynamic_range(c.kind, c.file), c.expected) << c.kind << " " << c.file;
}

// A run fails on a nonzero exit code or on this script's own marker in either output stream, even
// with code 0. Other noise on standard error and the render script's different marker do not
// count.
TEST(ImagePreviewJob, FailureDecision) {
    const struct {
        std::uint32_t code;
        std::string out, err;
        bool failed;
    } cases[] = {
        {0, "", "", false},
        {0, "Blender 3.4.1", "EGL noise\n", false},
        {0, "", "VANTOREL_IMAGE_PREVIEW_ERROR: cannot load\n", true},
        {0, "VANTOREL_IMAGE_PREVIEW_ERROR:x", "", true},
        {0, "", "VANTOREL_RENDER_ERROR: the render script's marker\n", false},
        {3, "", "", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(preview::image_preview_run_failed({c.code, c.out, c.err}), c.failed) << c.out << "|" << c.err;
}

// The message is built from the last five lines of standard error, joined by spaces. Blank
// standard error falls back to standard output, and when both are blank the exit code is reported,
// 3 in decimal but 2147483650 as 0x80000002.
TEST(ImagePreviewJob, FailureMessage) {
    // The final newline adds no eighth line, so keeping five of the seven drops l1 and l2.
    const std::string seven = "l1\nl2\nl3\nl4\nl5\nl6\nVANTOREL_IMAGE_PREVIEW_ERROR: bad\n";
    const struct {
        std::uint32_t code;
        std::string out, err, expected;
    } cases[] = {
        {0, "", seven, "l3 l4 l5 l6 VANTOREL_IMAGE_PREVIEW_ERROR: bad"},
        {0, "", "  \n only line \n\n", "only line"},
        {1, "", "z\na\r\n\r\nb\n\nc", "a  b  c"},  // blank lines count among the five
        {1, "o1\no2\n", " \n\t", "o1 o2"},           // blank standard error: standard output
        {1, "out", "err", "err"},
        {3, "", "", "后台图像预览失败，退出状态：exit code: 3"},
        {2147483650u, " ", "\n", "后台图像预览失败，退出状态：exit code: 0x80000002"},
        {1, "", "bad \xff byte", "bad \xEF\xBF\xBD byte"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(preview::image_preview_failure_message(c.code, c.out, c.err), c.expected) << c.err;

    // The limit is 500 characters, not bytes. In the wide case 499 letters leave room for one
    // three-byte character, so the result has 502 bytes and no character is cut in half.
    const std::string long_line(600, 'x');
    const std::string wide = std::string(499, 'y') + "预览";
    EXPECT_EQ(preview::image_preview_failure_message(1, "", long_line), std::string(500, 'x'));
    EXPECT_EQ(preview::image_preview_failure_message(1, "", wide), std::string(499, 'y') + "预");
}

TEST(ImagePreviewScript, WithoutAnyImagingModuleFailsWithTheMarker) {
    // Debian's own python3 has neither bpy nor an imaging module here.
    test::LibrarySandbox sandbox;  // the stop check of the run reads this sandbox's (missing) queue file
    ScratchDir scratch;
    const auto script = scratch.write("vantorel_image_preview.py", std::string(preview::blender_image_preview_script()));
    const auto source = scratch.write("wood.png", "not really a png");
    const auto job = scratch.write("job.json", preview::image_preview_job_text(false, scratch / "out.jpg", source));
    const auto ran = preview::run_blender_render_process(
        preview::blender_process_launch("/usr/bin/python3", {script.string(), job.string()}), std::chrono::minutes(1));
    // A process that could not be started is an error here, while a script that ran and failed
    // still gives a value with its exit code.
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->exit_code, 1u);
    EXPECT_TRUE(ran->standard_error.starts_with("VANTOREL_IMAGE_PREVIEW_ERROR: ")) << ran->standard_error;
    EXPECT_TRUE(preview::image_preview_run_failed(*ran));
    EXPECT_FALSE(fs::exists(scratch / "out.jpg"));

    // The same interpreter now gets a source path that does not exist. The message names the
    // source and not the imaging modules, so the script checks for the file before it fails on
    // them.
    const auto missing = scratch.write("missing.json", preview::image_preview_job_text(false, scratch / "o.jpg", scratch / "none.png"));
    const auto failed = preview::run_blender_render_process(
        preview::blender_process_launch("/usr/bin/python3", {script.string(), missing.string()}), std::chrono::minutes(1));
    ASSERT_TRUE(failed) << failed.error();
    EXPECT_EQ(preview::image_preview_failure_message(failed->exit_code, failed->standard_output, failed->standard_error),
              "VANTOREL_IMAGE_PREVIEW_ERROR: the source image does not exist");
}

}  // namespace
