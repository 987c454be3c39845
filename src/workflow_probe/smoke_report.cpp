/*
 * Carries the probe from its arguments to a JSON report on disk. The scan turns the arguments into
 * options and a report path; smoke_main then makes the report's folder, calls the run function it
 * was given, serializes the answer and writes it before printing the summary. The counts in that
 * summary come from assemble_smoke_report, which derives them from the status texts of the
 * results. Each failing step ends the flow with its own message.
 */
#include "workflow_probe/smoke_report.hpp"

#include <charconv>
#include <exception>
#include <map>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/file_io.hpp"
#include "base/pending_temp_file.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::workflow_probe {

namespace fs = std::filesystem;

// Each row ties a member to its JSON key, so renaming a key changes the report format for its
// readers. Of the members in both tables, prompt_id is the one marked Optional, in line with its
// std::optional type.
VANTOREL_RECORD_TABLE(SmokeResult,
    VANTOREL_FIELD(path, "path", Required),
    VANTOREL_FIELD(status, "status", Required),
    VANTOREL_FIELD(detail, "detail", Required),
    VANTOREL_FIELD(prompt_id, "promptId", Optional),
    VANTOREL_FIELD(filled_inputs, "filledInputs", Required))

VANTOREL_RECORD_TABLE(SmokeReport,
    VANTOREL_FIELD(started_at_unix_ms, "startedAtUnixMs", Required),
    VANTOREL_FIELD(endpoint, "endpoint", Required),
    VANTOREL_FIELD(workflow_count, "workflowCount", Required),
    VANTOREL_FIELD(submitted_and_stopped, "submittedAndStopped", Required),
    VANTOREL_FIELD(completed_before_stop, "completedBeforeStop", Required),
    VANTOREL_FIELD(blocked, "blocked", Required),
    VANTOREL_FIELD(failed, "failed", Required),
    VANTOREL_FIELD(results, "results", Required))

const std::string_view smoke_usage =
    "用法：workflow-probe --report <报告.json> [选项]\n"
    "\n"
    "选项：\n"
    "--workflow-dir <目录>    只扫描指定目录；可重复传入。\n"
    "--workflow-file <文件>  额外测试一个指定 JSON 工作流；可重复传入。\n"
    "--image-fixture <文件>   使用指定图片代替自动生成的 1×1 PNG。\n"
    "--audio-fixture <文件>   使用指定音频代替自动生成的短 WAV。\n"
    "--video-fixture <文件>   使用指定视频代替自动生成的短 MP4。\n"
    "--model3d-fixture <文件> 使用指定模型代替自动生成的三角形 GLB。\n"
    "--start-if-needed        ComfyUI 未运行时，由本程序临时启动并在结束后关闭。\n"
    "--max <数量>             仅测试前 N 个工作流。\n"
    "--help                   显示此说明。\n"
    "\n"
    "未指定 --workflow-dir 时，程序扫描当前 ComfyUI 配置中的 workflows 和 user/default/workflows。\n"
    "报告中的 submitted_and_stopped 表示 ComfyUI 已接受任务且该任务已立即终止；\n"
    "blocked 和 failed 是待修复清单，不会让程序以失败退出。";

// The initializers are matched by position, so they must follow the member order of SmokeResult.
SmokeResult new_smoke_result(std::string path, std::string_view status, std::string detail) {
    return SmokeResult{std::move(path), std::string(status), std::move(detail), std::nullopt, {}};
}

// A status that matches none of the four texts still counts in workflow_count, so the four counts
// may add up to less. One submitted and two blocked results give workflow_count 3,
// submitted_and_stopped 1 and blocked 2.
SmokeReport assemble_smoke_report(std::uint64_t started_at_unix_ms, std::string endpoint,
                                  std::vector<SmokeResult> results) {
    SmokeReport report;
    report.started_at_unix_ms = started_at_unix_ms;
    report.endpoint = std::move(endpoint);
    // Must be read before the results are moved into the report at the end.
    report.workflow_count = results.size();
    for (const SmokeResult& result : results) {
        if (result.status == SmokeStatus::submitted_and_stopped) ++report.submitted_and_stopped;
        else if (result.status == SmokeStatus::completed_before_stop) ++report.completed_before_stop;
        else if (result.status == SmokeStatus::blocked) ++report.blocked;
        else if (result.status == SmokeStatus::failed) ++report.failed;
    }
    report.results = std::move(results);
    return report;
}

// smoke_main calls this inside a try block and turns a std::exception into an error message.
std::string serialize_smoke_report(const SmokeReport& report) { return json::to_pretty(report); }

namespace {

// The options that take the next argument as their value, and whether that value is a path.
enum class ValueKind { report, workflow_dir, workflow_file, image, audio, video, model3d, max };

// Built once on first use. The keys are views of string literals, which live as long as the
// program, so no text is copied.
const std::map<std::string_view, ValueKind>& valued_options() {
    static const std::map<std::string_view, ValueKind> options{
        {"--report", ValueKind::report},         {"--workflow-dir", ValueKind::workflow_dir},
        {"--workflow-file", ValueKind::workflow_file}, {"--image-fixture", ValueKind::image},
        {"--audio-fixture", ValueKind::audio},   {"--video-fixture", ValueKind::video},
        {"--model3d-fixture", ValueKind::model3d}, {"--max", ValueKind::max}};
    return options;
}

// An optional "+", then ASCII digits only, within 64 bits, above 0.
std::optional<std::uint64_t> parse_max(std::string_view text) {
    // std::from_chars does not accept a leading "+", hence its removal first; "+5" gives 5.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // "18446744073709551616" is one above the 64-bit range and fails with an error; "0" parses but
    // is refused by the last test.
    if (error != std::errc{} || end != text.data() + text.size() || value == 0) return std::nullopt;
    return value;
}

// Absolute by this platform's rule: the path begins at the root.
bool is_absolute_path(const std::string& text) { return fs::path(text).is_absolute(); }

}  // namespace

// Walks the arguments once from left to right; an option with a value moves the index past that
// value. Whether a report path was given is left to smoke_main.
std::expected<SmokeCommandLine, std::string> scan_smoke_arguments(std::span<const std::string> args) {
    SmokeCommandLine line;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Help wins over whatever follows it but not over an earlier error: "--help --max 0" asks
        // for help, "--max 0 --help" fails on the 0.
        if (arg == "-h" || arg == "--help") {
            line.help = true;
            return line;
        }
        if (arg == "--start-if-needed") {
            line.options.start_if_needed = true;
            continue;
        }
        const auto option = valued_options().find(arg);
        if (option == valued_options().end()) {
            return std::unexpected(fmt::format("不支持的参数：{}\n\n{}", arg, smoke_usage));
        }
        // A value of blanks alone counts as missing, just like the end of the arguments.
        if (i + 1 >= args.size() || platform::trim_unicode(args[i + 1]).empty()) {
            return std::unexpected(fmt::format("{} 缺少值。", arg));
        }
        const std::string& value = args[++i];  // kept untrimmed, even when it looks like an option
        // Handled before the path check below, because a number would fail it as a relative path.
        if (option->second == ValueKind::max) {
            const auto max = parse_max(value);
            if (!max) return std::unexpected(std::string(max_invalid_message));
            line.options.max = *max;
            continue;
        }
        // Also catches an option swallowed as a value: in "--report --help" the value is "--help",
        // which is not absolute.
        if (!is_absolute_path(value)) return std::unexpected(fmt::format("{} 必须使用绝对路径。", arg));
        // Folders and workflow files add up over repeated options; for the report and the fixtures
        // the last one given replaces the earlier ones.
        switch (option->second) {
        case ValueKind::report: line.report = value; break;
        case ValueKind::workflow_dir: line.options.workflow_dirs.emplace_back(value); break;
        case ValueKind::workflow_file: line.options.workflow_files.emplace_back(value); break;
        case ValueKind::image: line.options.image_fixture = value; break;
        case ValueKind::audio: line.options.audio_fixture = value; break;
        case ValueKind::video: line.options.video_fixture = value; break;
        case ValueKind::model3d: line.options.model3d_fixture = value; break;
        // Not reached, since the number was handled above; it keeps the switch complete over
        // ValueKind.
        case ValueKind::max: break;
        }
    }
    return line;
}

// The report folder is made before the run, so a path that cannot be created is reported before
// any workflow is submitted.
int smoke_main(std::span<const std::string> args, const SmokeRun& run, std::ostream& out, std::ostream& err) {
    const auto fail = [&err](const std::string& message) {
        err << message << '\n';
        err.flush();
        return 2;
    };
    const auto line = scan_smoke_arguments(args);
    if (!line) return fail(line.error());
    // Tested before the report check, so help works without --report.
    if (line->help) {
        out << smoke_usage << '\n';
        out.flush();
        return 0;
    }
    if (!line->report) return fail(fmt::format("{}\n\n{}", report_missing_message, smoke_usage));
    const fs::path report_path(*line->report);
    // A folder that already exists is no error for create_directories. The parent is empty when a
    // path has no folder part.
    if (const fs::path parent = report_path.parent_path(); !parent.empty()) {
        std::error_code error;
        fs::create_directories(parent, error);
        if (error) return fail(fmt::format("无法创建报告目录：{}", base::error_text(error)));
    }
    const auto report = run(line->options);
    if (!report) return fail(fmt::format("工作流冒烟测试未能启动：{}", report.error()));
    std::string text;
    // An exception from the serializer would otherwise leave smoke_main and bypass the message and
    // exit code 2.
    try {
        text = serialize_smoke_report(*report);
    } catch (const std::exception& error) {
        return fail(fmt::format("无法序列化报告：{}", error.what()));
    }
    if (auto written = base::write_file_atomically(report_path, text); !written) {
        return fail(fmt::format("无法写入报告 {}：{}", *line->report, written.error()));
    }
    // Printed after the write has succeeded, so the path named here holds the report.
    out << fmt::format("已完成 {} 个工作流：已提交并终止 {}，先完成 {}，待修复 {}，执行失败 {}。\n报告：{}\n",
                       report->workflow_count, report->submitted_and_stopped, report->completed_before_stop,
                       report->blocked, report->failed, *line->report);
    out.flush();
    return 0;
}

}  // namespace vantorel::workflow_probe
