/*
 * Checks the command-line layer of the workflow probe: scanning the arguments, the usage text, the
 * report file, the printed summary and the exit codes. The in-process tests go through run_main,
 * which hands smoke_main a replaceable run and counts how often it is reached, so they need no
 * ComfyUI server. The last test starts the built program through a shell to see its real streams
 * and exit codes. The usage text and a sample report are compared byte for byte with fixture
 * files.
 */
#include "workflow_probe/smoke_report.hpp"

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/comfyui_trees.hpp"
#include "support/scratch_dir.hpp"

namespace {

using namespace vantorel::workflow_probe;
namespace fs = std::filesystem;

// Binary mode keeps line ends as they are. A file that cannot be opened reads as an empty string,
// so a wrong path shows up as a failed comparison and not as an error of its own.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string fixture(const std::string& name) { return read_bytes(fs::path(VANTOREL_TEST_FIXTURES) / "workflow_probe" / name); }

// The code starts at -1, which no test expects, so a result that was never filled in stands out.
// The run count and the options come from run_main alone; run_program fills just the code and the
// two texts.
struct MainRun {
    int code = -1;
    std::string out;
    std::string err;
    int runs = 0;
    SmokeOptions options;
};

// smoke_main with the given run (an empty report unless given).
MainRun run_main(const std::vector<std::string>& args, SmokeRun run = {}) {
    MainRun result;
    std::ostringstream out;
    std::ostringstream err;
    // The call is counted before the given run is asked, so runs is 1 even when that run returns
    // an error, and 0 proves that smoke_main stopped earlier.
    result.code = smoke_main(args, [&](const SmokeOptions& options) -> std::expected<SmokeReport, std::string> {
        ++result.runs;
        result.options = options;
        if (run) return run(options);
        return assemble_smoke_report(1, "http://127.0.0.1:8188", {});
    }, out, err);
    result.out = out.str();
    result.err = err.str();
    return result;
}

TEST(SmokeCommandLine, EachBadArgumentEndsWithItsMessage) {
    const vantorel::test::ScratchDir dir;
    const std::string report = (dir / "r.json").string();
    const std::string usage(smoke_usage);
    // Arguments are taken from left to right, and the first fault or help request decides:
    // "--bogus --help" is an error, while "--help --bogus" prints the usage and ends with 0. An
    // option takes the next argument whatever it looks like, so "--report --max 2" complains that
    // "--max" is no absolute path. 18446744073709551616 is 2^64, one past the 64-bit range. The
    // usage follows an unknown option or a missing --report, but not a bad value.
    const struct {
        std::vector<std::string> args;
        std::string err;  // the whole standard error, empty for a good line
        int code;
        std::string out;
    } cases[] = {
        {{"--report", report, "--max", "0"}, "--max 必须是大于 0 的整数。\n", 2, ""},
        {{"--report", report, "--max", "-1"}, "--max 必须是大于 0 的整数。\n", 2, ""},
        {{"--report", report, "--max", "abc"}, "--max 必须是大于 0 的整数。\n", 2, ""},
        {{"--report", report, "--max", "+"}, "--max 必须是大于 0 的整数。\n", 2, ""},
        {{"--report", report, "--max", "18446744073709551616"}, "--max 必须是大于 0 的整数。\n", 2, ""},
        {{"--report", report, "--max", " 3"}, "--max 必须是大于 0 的整数。\n", 2, ""},  // kept untrimmed
        {{"--max", "  "}, "--max 缺少值。\n", 2, ""},
        {{"--max", ""}, "--max 缺少值。\n", 2, ""},
        {{"--max", "\u3000"}, "--max 缺少值。\n", 2, ""},  // Unicode white space is blank too
        {{"--report"}, "--report 缺少值。\n", 2, ""},
        {{"--report", "--max", "2"}, "--report 必须使用绝对路径。\n", 2, ""},
        {{"--report", "report.json"}, "--report 必须使用绝对路径。\n", 2, ""},
        {{"--report", "C:\\r.json"}, "--report 必须使用绝对路径。\n", 2, ""},
        {{"--report", report, "--workflow-dir", "flows"}, "--workflow-dir 必须使用绝对路径。\n", 2, ""},
        {{"--report", report, "--model3d-fixture"}, "--model3d-fixture 缺少值。\n", 2, ""},
        {{"--bogus"}, "不支持的参数：--bogus\n\n" + usage + "\n", 2, ""},
        {{"--bogus", "--help"}, "不支持的参数：--bogus\n\n" + usage + "\n", 2, ""},
        {{"--help", "--bogus"}, "", 0, usage + "\n"},
        {{"--max", "0", "-h"}, "--max 必须是大于 0 的整数。\n", 2, ""},
        {{"-h"}, "", 0, usage + "\n"},
        {{"--Help"}, "不支持的参数：--Help\n\n" + usage + "\n", 2, ""},
        {{}, "必须提供 --report <绝对路径>。\n\n" + usage + "\n", 2, ""},
        {{"--max", "+3"}, "必须提供 --report <绝对路径>。\n\n" + usage + "\n", 2, ""},
    };
    for (const auto& c : cases) {
        // The brackets keep empty and blank arguments visible in a failure: "--max" with an empty
        // value shows as [--max][].
        std::string shown;
        for (const auto& arg : c.args) shown += "[" + arg + "]";
        const MainRun result = run_main(c.args);
        EXPECT_EQ(result.code, c.code) << shown;
        EXPECT_EQ(result.err, c.err) << shown;
        EXPECT_EQ(result.out, c.out) << shown;
        EXPECT_EQ(result.runs, 0) << shown;
    }
    // Many of the refused lines carry this valid report path, so a refusal must come before the
    // file is created.
    EXPECT_FALSE(fs::exists(report));
}

TEST(SmokeCommandLine, ValuesAreKeptAsGivenAndRepeatsFollowTheirRules) {
    // Repeated folders and files add up in the order given, while the last --report, --max and
    // fixture replace the earlier ones. "/a " keeps its trailing blank, and 18446744073709551615,
    // which is 2^64 - 1, is the largest count that fits.
    const auto line = scan_smoke_arguments(std::vector<std::string>{
        "--max", "+3", "--workflow-dir", "/a ", "--image-fixture", "/x.png", "--workflow-file", "/f1.json",
        "--start-if-needed", "--workflow-dir", "/b", "--image-fixture", "/y.JPG", "--report", "/r1.json",
        "--workflow-file", "/f2.json", "--report", "/r2.json", "--max", "18446744073709551615",
        "--audio-fixture", "/s.wav", "--video-fixture", "/v.mp4", "--model3d-fixture", "/m.glb"});
    ASSERT_TRUE(line) << line.error();
    EXPECT_FALSE(line->help);
    EXPECT_EQ(line->report, "/r2.json");
    SmokeOptions expected;
    expected.max = 18446744073709551615ull;
    expected.workflow_dirs = {"/a ", "/b"};
    expected.workflow_files = {"/f1.json", "/f2.json"};
    expected.image_fixture = "/y.JPG";
    expected.audio_fixture = "/s.wav";
    expected.video_fixture = "/v.mp4";
    expected.model3d_fixture = "/m.glb";
    expected.start_if_needed = true;
    EXPECT_EQ(line->options, expected);
    EXPECT_EQ(scan_smoke_arguments(std::vector<std::string>{"--max", "+3"})->options.max, 3u);
    // An empty line scans without an error and leaves the defaults. The complaint about the
    // missing --report shows up in smoke_main, as the table above expects.
    EXPECT_EQ(scan_smoke_arguments(std::vector<std::string>{})->options, SmokeOptions{});
}

TEST(SmokeUsage, MatchesTheGoldenTextByteForByte) {
    // The text has no final line break because smoke_main adds one when it prints; that is why the
    // expectations elsewhere append "\n" to it.
    EXPECT_EQ(std::string(smoke_usage), fixture("usage.txt"));
    EXPECT_TRUE(smoke_usage.starts_with("用法：workflow-probe --report <报告.json> [选项]\n\n选项：\n"));
    EXPECT_FALSE(smoke_usage.ends_with('\n'));
}

// Has to stay in step with the fixture report.json, which is compared byte for byte. The first
// result sets a prompt id and filled inputs; the second keeps what new_smoke_result gives, no id
// and an empty list, so both forms reach the written file.
SmokeReport sample_report() {
    SmokeResult stopped = new_smoke_result("/srv/workflows/图像.json", SmokeStatus::submitted_and_stopped, "已将任务移出队列。");
    stopped.prompt_id = "p-1";
    stopped.filled_inputs = {"10:image", "6:text"};
    SmokeResult blocked =
        new_smoke_result("/srv/workflows/视频.json", SmokeStatus::blocked, "缺少节点：VHS_LoadVideo；缺少输入：a.png");
    EXPECT_EQ(blocked.prompt_id, std::nullopt);
    EXPECT_TRUE(blocked.filled_inputs.empty());
    return assemble_smoke_report(1765432109876, "http://127.0.0.1:8188", {stopped, blocked});
}

TEST(SmokeMain, WritesTheReportAndPrintsTheSummary) {
    const vantorel::test::ScratchDir dir;
    const fs::path first = dir / "first" / "r.json";
    const fs::path report = dir / "deep" / "er" / "报告.json";
    // Two levels of missing folders have to be made for the second path, and its non-ASCII file
    // name must survive in both the file system and the summary.
    const MainRun result = run_main({"--report", first.string(), "--max", "2", "--report", report.string()},
                                    [](const SmokeOptions&) { return sample_report(); });
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_EQ(result.runs, 1);
    EXPECT_EQ(result.options.max, 2u);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "已完成 2 个工作流：已提交并终止 1，先完成 0，待修复 1，执行失败 0。\n报告：" + report.string() + "\n");
    EXPECT_EQ(read_bytes(report), fixture("report.json"));
    EXPECT_FALSE(fs::exists(dir / "first"));  // only the last report's folder is made
}

TEST(SmokeMain, BlockedAndFailedResultsStillExitWithZero) {
    const vantorel::test::ScratchDir dir;
    const fs::path report = dir / "r.json";
    const MainRun result = run_main({"--report", report.string()}, [](const SmokeOptions&) {
        return assemble_smoke_report(5, "http://127.0.0.1:1",
                                     {new_smoke_result("/a.json", SmokeStatus::failed, "x"),
                                      new_smoke_result("/b.json", SmokeStatus::blocked, "y"),
                                      new_smoke_result("/c.json", SmokeStatus::completed_before_stop, "z"),
                                      new_smoke_result("/d.json", "unknown", "w")});
    });
    EXPECT_EQ(result.code, 0);
    // The total is 4 but the counters add up to 3, since the status "unknown" belongs to none of
    // them. The exit code stays 0 because it tells whether a report was produced, not how the
    // workflows fared.
    EXPECT_EQ(result.out, "已完成 4 个工作流：已提交并终止 0，先完成 1，待修复 1，执行失败 1。\n报告：" + report.string() + "\n");

    // No workflows: an empty results array.
    const MainRun empty = run_main({"--report", report.string()});
    EXPECT_EQ(empty.code, 0);
    EXPECT_EQ(read_bytes(report), "{\n  \"startedAtUnixMs\": 1,\n  \"endpoint\": \"http://127.0.0.1:8188\",\n"
                                  "  \"workflowCount\": 0,\n  \"submittedAndStopped\": 0,\n  \"completedBeforeStop\": 0,\n"
                                  "  \"blocked\": 0,\n  \"failed\": 0,\n  \"results\": []\n}");
    EXPECT_EQ(empty.out, "已完成 0 个工作流：已提交并终止 0，先完成 0，待修复 0，执行失败 0。\n报告：" + report.string() + "\n");
}

TEST(SmokeMain, FailuresExitWithTwoAndLeaveAnOlderReport) {
    const vantorel::test::ScratchDir dir;
    const fs::path report = dir / "r.json";
    vantorel::test::write_text(report, "older");
    const MainRun refused = run_main({"--report", report.string()},
                                     [](const SmokeOptions&) { return std::unexpected(std::string("x")); });
    EXPECT_EQ(refused.code, 2);
    EXPECT_EQ(refused.err, "工作流冒烟测试未能启动：x\n");
    EXPECT_EQ(refused.out, "");
    // The old content survives only if the report file is not opened for writing until the run has
    // succeeded.
    EXPECT_EQ(read_bytes(report), "older");

    // A file where the report's folder would be.
    vantorel::test::write_text(dir / "blocker", "");
    const MainRun no_folder = run_main({"--report", (dir / "blocker" / "sub" / "r.json").string()});
    EXPECT_EQ(no_folder.code, 2);
    EXPECT_TRUE(no_folder.err.starts_with("无法创建报告目录：")) << no_folder.err;
    EXPECT_TRUE(no_folder.err.ends_with("\n"));
    EXPECT_EQ(no_folder.runs, 0);  // the folder exists before any contact with ComfyUI

    // A folder where the report file would be.
    fs::create_directories(dir / "taken.json");
    // The parent folder exists here, so it is the writing itself that fails. The empty standard
    // output shows that the summary is not printed before the report is written.
    const MainRun unwritable = run_main({"--report", (dir / "taken.json").string()});
    EXPECT_EQ(unwritable.code, 2);
    EXPECT_TRUE(unwritable.err.starts_with("无法写入报告 " + (dir / "taken.json").string() + "：")) << unwritable.err;
    EXPECT_EQ(unwritable.out, "");
}

// The program itself, through a shell that sends its two streams to files.
TEST(SmokeProgram, PrintsToTheRightStreamsAndExitsWithTheRightCodes) {
    const vantorel::test::ScratchDir dir;
    // The paths are quoted for the shell but args is not, so the shell splits it into words and a
    // caller must quote what belongs together. Input comes from /dev/null, which keeps the program
    // from waiting on a terminal.
    const auto run_program = [&](const std::string& args) {
        const std::string command = "'" VANTOREL_BIN_DIR "/workflow_probe' " + args + " >'" + (dir / "out").string() +
                                    "' 2>'" + (dir / "err").string() + "' </dev/null";
        const int status = std::system(command.c_str());
        // WEXITSTATUS below has a meaning only for a status that passes this check.
        EXPECT_TRUE(WIFEXITED(status)) << command;
        MainRun result;
        result.code = WEXITSTATUS(status);
        result.out = read_bytes(dir / "out");
        result.err = read_bytes(dir / "err");
        return result;
    };
    const MainRun help = run_program("--help");
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out, fixture("usage.txt") + "\n");
    EXPECT_EQ(help.err, "");
    const MainRun zero = run_program("--max 0");
    EXPECT_EQ(zero.code, 2);
    EXPECT_EQ(zero.out, "");
    EXPECT_EQ(zero.err, "--max 必须是大于 0 的整数。\n");
}

}  // namespace
