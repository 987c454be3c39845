// Exporting the recent system journal as a text file for a bug report, with personal data hidden:
// the user's home folder, user, computer and domain names and the values of secret fields.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/captured_run.hpp"
#include "records/system_records.hpp"

namespace vantorel::system {

// The values hidden by the redaction; none means skipped. `from_process` reads HOME (the user
// folder), USER or else LOGNAME, the host name and the NIS domain (when set and not "(none)");
// a value that is blank after trimming is skipped, any other is used untrimmed.
struct RedactionValues {
    std::optional<std::string> user_profile;
    std::optional<std::string> user_name;
    std::optional<std::string> computer_name;
    std::optional<std::string> user_domain;

    static RedactionValues from_process();
};

// Replaces every occurrence of `needle` (ASCII letters compared without case) that stands as a
// whole word: letters, digits, "-" and "_" are word characters. An empty needle changes nothing.
std::string replace_whole_word_ci(std::string_view text, std::string_view needle, std::string_view replacement);

// One string: the user folder value, user folder paths (drive Users folders and /home/<name>),
// the computer, domain and user names, then the values of secret fields.
std::string redact_log_text(std::string_view text, const RedactionValues& values);

// Strings are redacted, arrays element by element, objects value by value (keys kept).
void redact_json_value(nlohmann::json& value, const RedactionValues& values);

// Parses the event document, redacts it and prints it with two-space indentation and every
// object's members in ascending byte order. "系统日志格式无效：…" / "系统日志脱敏失败：…".
std::expected<std::string, std::string> redact_log_json(std::string_view text, const RedactionValues& values);

// `EventCount` of the document when it is a non-negative integer, else 0.
std::uint64_t event_count_of(std::string_view redacted_text);

struct EventLogReaderOptions {
    std::filesystem::path journal_program = "/usr/bin/journalctl";
    std::chrono::milliseconds time_limit = platform::external_program_time_limit;
};

// The event document of the last `minutes` minutes: the system journal, then the user's own
// journal when it can be read, as one JSON object (`ExportedAt`, `RangeMinutes`, `Logs`,
// `EventCount`, `Events` oldest first). Failures: "无法启动系统日志提取：…", the reader's
// trimmed error output or "系统日志提取失败", "系统日志提取超时" at the time limit and
// "系统日志格式无效：…" for output that is not JSON lines.
std::expected<std::string, std::string> read_recent_event_logs(std::uint32_t minutes,
                                                                const EventLogReaderOptions& options = {});

struct SystemLogExportOptions {
    EventLogReaderOptions reader;
    std::optional<std::filesystem::path> root;      // none: manager_root_directory()
    std::optional<RedactionValues> values;          // none: RedactionValues::from_process()
};

// The minutes actually used: 10 when absent, then clamped to 1..60.
std::uint32_t export_minutes(std::optional<std::uint32_t> minutes);

// Reads, redacts and writes "<root>/vantorel/system/logs/Vantorel-System-Logs-last-<m>min-<t>.txt".
std::expected<SystemLogExportResult, std::string> export_system_logs(std::optional<std::uint32_t> minutes,
                                                                     const SystemLogExportOptions& options = {});

}  // namespace vantorel::system
