// The probe's command line, its report and its main flow: the arguments are checked, the report's
// folder made, the run carried out by the function the program hands in, the report written and a
// summary printed. Workflows that are blocked or fail are a to-do list, not a failure of the
// program: only an invalid command line or a run that cannot be carried out or recorded ends with 2.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/json_codec.hpp"

namespace vantorel::workflow_probe {

// The validated command line, without the report path.
struct SmokeOptions {
    std::optional<std::uint64_t> max;
    std::vector<std::filesystem::path> workflow_dirs;
    std::vector<std::filesystem::path> workflow_files;
    std::optional<std::filesystem::path> image_fixture;
    std::optional<std::filesystem::path> video_fixture;
    std::optional<std::filesystem::path> audio_fixture;
    std::optional<std::filesystem::path> model3d_fixture;
    bool start_if_needed = false;
    bool operator==(const SmokeOptions&) const = default;
};

// The result statuses of one workflow.
struct SmokeStatus {
    static constexpr std::string_view submitted_and_stopped = "submitted_and_stopped";
    static constexpr std::string_view completed_before_stop = "completed_before_stop";
    static constexpr std::string_view blocked = "blocked";
    static constexpr std::string_view failed = "failed";
};

// One handled workflow.
struct SmokeResult {
    std::string path;
    std::string status;
    std::string detail;
    std::optional<std::string> prompt_id;
    std::vector<std::string> filled_inputs;
    bool operator==(const SmokeResult&) const = default;
};
VANTOREL_RECORD(SmokeResult);

// The result of a run; `started_at_unix_ms` is taken when the report is assembled.
struct SmokeReport {
    std::uint64_t started_at_unix_ms = 0;
    std::string endpoint;
    std::uint64_t workflow_count = 0;
    std::uint64_t submitted_and_stopped = 0;
    std::uint64_t completed_before_stop = 0;
    std::uint64_t blocked = 0;
    std::uint64_t failed = 0;
    std::vector<SmokeResult> results;
};
VANTOREL_RECORD(SmokeReport);

// A new result: no prompt id, nothing filled.
SmokeResult new_smoke_result(std::string path, std::string_view status, std::string detail);

// The report of the results in handling order, with the counts by exact status.
SmokeReport assemble_smoke_report(std::uint64_t started_at_unix_ms, std::string endpoint,
                                  std::vector<SmokeResult> results);

// The report as written: indented by two spaces, non-ASCII text as is, no final line break.
std::string serialize_smoke_report(const SmokeReport& report);

// The usage text, without a final line break.
extern const std::string_view smoke_usage;

inline constexpr std::string_view max_invalid_message = "--max 必须是大于 0 的整数。";
inline constexpr std::string_view report_missing_message = "必须提供 --report <绝对路径>。";

// What the scan of the arguments found.
struct SmokeCommandLine {
    bool help = false;  // -h or --help came first: nothing else was looked at after it
    SmokeOptions options;
    std::optional<std::string> report;  // the last --report, as given
};

// Scans the arguments after the program name; the first bad one answers its message.
std::expected<SmokeCommandLine, std::string> scan_smoke_arguments(std::span<const std::string> args);

// The run itself: the options in, the report or the message of a run that could not be carried out.
using SmokeRun = std::function<std::expected<SmokeReport, std::string>(const SmokeOptions&)>;

// The whole program after its name: answers the exit code (0 or 2). The summary and the usage go
// to `out`, every message to `err`, each as UTF-8 bytes.
int smoke_main(std::span<const std::string> args, const SmokeRun& run, std::ostream& out, std::ostream& err);

}  // namespace vantorel::workflow_probe
