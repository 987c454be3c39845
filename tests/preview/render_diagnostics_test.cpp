/*
 * Pins down how the output of a render process becomes text for the user and for the error log.
 * Raw bytes are first decoded from UTF-8, UTF-16LE or code page 936. The explaining functions then
 * look for known faults, fall back to the last lines of output and finally to the exit status. The
 * Max functions add the session result, and the log writer puts all of it into one file that each
 * call replaces. Expected texts are compared in full, so a changed word or space fails here.
 */
#include "preview/render_diagnostics.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/library_sandbox.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;
using namespace vantorel::preview;
using std::string_literals::operator""s;

const std::string missing_assembly =
    "3ds Max 的全局启动插件缺少 CloseMaxScript6 程序集，导致预览脚本尚未运行就已异常。请修复或暂时禁用引用该程序集的 "
    "Startup 脚本后重试；这不是 V-Ray/Corona 渲染器损坏。";
const std::string access_violation =
    "3ds Max 在加载渲染器或预览场景时发生原生内存访问冲突。请先在所选 3ds Max 中手动切换到该材质的 V-Ray/Corona "
    "渲染器确认插件可正常启动；若仍崩溃，请修复或重装对应渲染器。";

// Counts copies, not bytes: 500 copies of a three-byte character give 1,500 bytes.
std::string repeat(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

TEST(ExplainRenderProcessFailure, KnownFaultsLinesAndExitStatus) {
    std::string twenty_lines;
    std::string last_twelve;
    for (int i = 1; i <= 20; ++i) {
        twenty_lines += "line " + std::to_string(i) + "\r\n  \n\n";
        if (i > 8) last_twelve += (last_twelve.empty() ? "" : " ") + ("line " + std::to_string(i));
    }
    // The limit counts characters: 500 are cut to 420, which is 1,260 bytes of UTF-8. A cut by
    // bytes could split a character.
    const std::string long_chinese = repeat("渲", 500);
    // The rows also fix the precedence. Markers are found in either stream and in any letter case,
    // the missing assembly wins over the access violation, and both explanations are for 3ds Max,
    // while Blender shows the plain text. Blank stderr gives way to stdout, and two blank streams
    // give way to the exit code, where 3221225477 is printed as 0xc0000005.
    const struct {
        const char* program;
        std::uint32_t code;
        std::string out;
        std::string err;
        std::string expected;
    } cases[] = {
        {"3ds Max", 1, "", "Could not load cLoSeMaXsCrIpT6\nCannot Resolve Assembly", missing_assembly},
        {"3ds Max", 1, "begin resolve assembly", "closemaxscript6 in protected memory", missing_assembly},
        {"3ds Max", 1, "", "System.AccessViolationException: boom", access_violation},
        {"3ds Max", 1, "at wWinMainCRTStartup", "", access_violation},
        {"Blender", 1, "", "System.AccessViolationException: boom", "System.AccessViolationException: boom"},
        {"Blender", 1, "", "closemaxscript6\ncannot resolve assembly", "closemaxscript6 cannot resolve assembly"},
        {"Blender", 1, "", twenty_lines, last_twelve},
        {"Blender", 1, "out one\n\nout two\n", " \n\t\n", "out one out two"},
        {"Blender", 1, "", long_chinese, repeat("渲", 420)},
        {"Blender", 3, "", "", "Blender 渲染失败，退出码：exit code: 3"},
        {"3ds Max", 3221225477u, " \n", "\n", "3ds Max 渲染失败，退出码：exit code: 0xc0000005"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(explain_render_process_failure(c.program, c.code, c.out, c.err), c.expected) << c.program << c.err;
    }
    EXPECT_EQ(blender_render_failure_message(2, "", "bad \xff byte"), "bad \xEF\xBF\xBD byte");
}

// The marker may stand in the middle of a line and includes one space after the colon. Two spaces
// therefore leave " second ", and a marker directly followed by "x" is no match.
TEST(ExtractRenderErrorLine, TakesTheRestOfTheLastMarkerLine) {
    EXPECT_EQ(extract_render_error_line("VANTOREL_RENDER_ERROR: first\r\nnoise\nx VANTOREL_RENDER_ERROR:  second \r\n"),
              std::optional<std::string>(" second "));
    EXPECT_EQ(extract_render_error_line("VANTOREL_RENDER_ERROR:x"), std::nullopt);
    EXPECT_EQ(extract_render_error_line(""), std::nullopt);
}

// Writes the low byte first whatever the host's byte order, and adds no byte order mark; callers
// put FF FE in front where they want one.
std::string utf16le(std::u16string_view text) {
    std::string bytes;
    for (char16_t unit : text) {
        bytes.push_back(static_cast<char>(unit & 0xff));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    return bytes;
}

TEST(DecodeProcessOutput, RecognisesTheEncodings) {
    EXPECT_EQ(decode_process_output(""), "");
    EXPECT_EQ(decode_process_output("\xFF\xFE"s + utf16le(u"中文 ok")), "中文 ok");
    // UTF-16LE is recognised here without a byte order mark.
    EXPECT_EQ(decode_process_output(utf16le(u"plain ascii")), "plain ascii");
    EXPECT_EQ(decode_process_output("中文渲染失败"), "中文渲染失败");
    // These bytes are not valid UTF-8, so they are read as code page 936.
    EXPECT_EQ(decode_process_output("\xd6\xd0\xce\xc4\xe4\xd6\xc8\xbe\xca\xa7\xb0\xdc"), "中文渲染失败");
    // An invalid byte of code page 936 becomes U+FFFD and the rest is still converted.
    EXPECT_EQ(decode_process_output("\xd6\xd0\xff\xce\xc4"), "中\xEF\xBF\xBD文");
    // A lead byte cut off at the end of the output also becomes U+FFFD.
    EXPECT_EQ(decode_process_output("\xd6\xd0\xce"), "中\xEF\xBF\xBD");
    // The `s` suffix keeps the embedded zero bytes. The last "c" has no second byte and is
    // dropped. The literal is split because "\xFEa" would be read as one longer hex escape.
    EXPECT_EQ(decode_process_output("\xFF\xFE" "a\0b\0c"s), "ab");
    // The unit 0xD800 is half of a surrogate pair; alone it becomes one U+FFFD and the "b" after
    // it survives.
    EXPECT_EQ(decode_process_output("\xFF\xFE" "a\0\x00\xd8" "b\0"s), "a\xEF\xBF\xBD" "b");

    // The cap counts characters too: 32,000 of these are 96,000 bytes.
    const std::string chinese = repeat("文", 40'000);
    const std::string capped = decode_process_output_capped(chinese);
    EXPECT_EQ(capped, repeat("文", 32'000));
    EXPECT_EQ(decode_process_output_capped("short"), "short");
}

TEST(MaxFailureMessages, ExitAndSessionTexts) {
    // Neither exit code 0 nor a missing exit status gives a message, even with text in stderr.
    EXPECT_EQ(max_exit_failure_message(base::ProcessOutcome::exited_with(0), "", "x"), std::nullopt);
    EXPECT_EQ(max_exit_failure_message(base::ProcessOutcome::no_exit_status(), "", "x"), std::nullopt);
    EXPECT_EQ(max_exit_failure_message(base::ProcessOutcome::exited_with(5), "", utf16le(u"scene error")),
              std::optional<std::string>("scene error"));

    // A ready explanation wins over the session result. Otherwise the result is trimmed first and
    // "ERROR:" removed after that, which is why the space behind the colon stays.
    EXPECT_EQ(max_session_failure_message("explained"s, "ERROR: other", "V-Ray"), "explained");
    EXPECT_EQ(max_session_failure_message(std::nullopt, "ERROR:", "V-Ray"), "");
    EXPECT_EQ(max_session_failure_message(std::nullopt, " ERROR: 场景缺失 ", "V-Ray"), " 场景缺失");
    EXPECT_EQ(max_session_failure_message(std::nullopt, "OK", "V-Ray"), "V-Ray 批处理意外结束");
    EXPECT_EQ(max_session_failure_message(std::nullopt, "", "Corona"), "Corona 批处理意外结束");
}

TEST(MaxPreviewErrorLog, GoldenTextAndUnwritableFolder) {
    test::LibrarySandbox sandbox("max");
    const auto workspace = sandbox.make_workspace("max");
    const MaxInstallation max{"2024", "/opt/max/3dsmax.exe"};
    // The time is passed in, so the timestamp line can be compared exactly.
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'123));
    const std::string long_out = repeat("é", 33'000);
    const auto path = write_max_preview_error_log(max, "V-Ray", "/scenes/template.max",
                                                  base::ProcessOutcome::no_exit_status(), "line one\nline two",
                                                  long_out, "\xFF\xFE"s + utf16le(u"错误"), now);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, workspace / "profiles" / "material-preview-last-error.log");
    // The session result is written with its own line break and so spans two lines. Each stream is
    // decoded and capped by itself: 33,000 characters of stdout become 32,000, and the UTF-16
    // stderr appears as UTF-8.
    const std::string golden = "timestamp=1700000123\n"
                               "renderer=V-Ray\n"
                               "max_version=2024\n"
                               "max_executable=/opt/max/3dsmax.exe\n"
                               "template=/scenes/template.max\n"
                               "process_status=no exit status (terminated or timed out)\n"
                               "session_result=line one\nline two\n"
                               "\n"
                               "--- stdout ---\n" +
                               repeat("é", 32'000) +
                               "\n"
                               "\n"
                               "--- stderr ---\n"
                               "错误\n";
    EXPECT_EQ(test::ScratchDir::read(*path), golden);

    // An exited session names its code; the log is replaced.
    ASSERT_TRUE(write_max_preview_error_log(max, "Corona", "/t.max", base::ProcessOutcome::exited_with(3221225477u),
                                            "", "", "", now));
    EXPECT_NE(test::ScratchDir::read(*path).find("\nprocess_status=exit code: 0xc0000005\n"), std::string::npos);

    // A plain file in place of the folder makes the write fail. The answer is then an empty
    // optional, and the file in the way is left alone.
    fs::remove_all(workspace / "profiles");
    test::ScratchDir::write_at(workspace / "profiles", "a file");
    EXPECT_EQ(write_max_preview_error_log(max, "V-Ray", "/t.max", base::ProcessOutcome::no_exit_status(), "", "", "",
                                          now),
              std::nullopt);
    EXPECT_EQ(test::ScratchDir::read(workspace / "profiles"), "a file");
}

}  // namespace
