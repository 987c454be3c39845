#include "system/system_log_export.hpp"

#include <stdlib.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/pending_temp_file.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::system {

namespace fs = std::filesystem;

namespace {

bool is_word_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The length of the Unicode white-space character at `pos`, 0 when there is none.
std::size_t space_at(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return 0;
    char32_t cp = 0;
    const std::size_t length = platform::decode_utf8_at(text, pos, cp);
    return length != 0 && platform::is_unicode_white_space(cp) ? length : 0;
}

std::size_t skip_spaces(std::string_view text, std::size_t pos) {
    while (const std::size_t length = space_at(text, pos)) pos += length;
    return pos;
}

// Replaces occurrences left to right without overlap; with `whole_word`, only those that stand
// between non-word characters (or the ends of the text).
std::string replace_ci(std::string_view text, std::string_view needle, std::string_view replacement, bool whole_word) {
    if (needle.empty()) return std::string(text);
    const std::string lowered = platform::ascii_lowercase(text);
    const std::string wanted = platform::ascii_lowercase(needle);
    std::string out;
    std::size_t copied = 0;
    std::size_t from = 0;
    for (std::size_t at = lowered.find(wanted); at != std::string::npos; at = lowered.find(wanted, from)) {
        const std::size_t end = at + wanted.size();
        from = end;
        const bool word_before = at > 0 && is_word_byte(static_cast<unsigned char>(text[at - 1]));
        const bool word_after = end < text.size() && is_word_byte(static_cast<unsigned char>(text[end]));
        if (whole_word && (word_before || word_after)) continue;
        out.append(text.substr(copied, at - copied)).append(replacement);
        copied = end;
    }
    out.append(text.substr(copied));
    return out;
}

bool is_path_delimiter(std::string_view text, std::size_t pos) {
    static constexpr std::string_view delimiters = "/\\\"'<>|;,)]}";
    return delimiters.find(text[pos]) != std::string_view::npos || space_at(text, pos) != 0;
}

// User folder paths: "<drive>:\users\<name>" and the like become "%USERPROFILE%". An occurrence
// whose name is empty is passed over and the search goes on, so a later path is still hidden.
// `drive` says whether the byte before the pattern (the drive letter) belongs to the range.
void replace_user_paths(std::string& text, std::string_view pattern, bool drive) {
    std::size_t from = 0;
    std::string lowered = platform::ascii_lowercase(text);
    while (true) {
        const std::size_t at = lowered.find(pattern, from);
        if (at == std::string::npos) return;
        std::size_t end = at + pattern.size();
        while (end < text.size() && !is_path_delimiter(text, end)) ++end;
        if (end == at + pattern.size()) {
            from = end;
            continue;
        }
        const std::size_t start = drive && at > 0 ? at - 1 : at;
        text.replace(start, end - start, "%USERPROFILE%");
        lowered.replace(start, end - start, "%userprofile%");
        from = start;
    }
}

constexpr std::array<std::string_view, 14> secret_keys = {
    "authorization", "access_token", "access-token", "refresh_token", "refresh-token", "api_key", "api-key",
    "api key",       "password",     "passwd",       "cookie",        "secret",        "token",   "pwd"};

constexpr std::string_view redacted_marker = "<REDACTED>";

bool is_value_end(char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '&' || c == ',' || c == ';';
}

// One pass for one key. A key counts when no word character follows it (a longer identifier
// ending with it counts too: "client_secret"); a closing quote may stand before the separator
// (`"password": "x"`). An "authorization" value that is a scheme word followed by white space
// ("Bearer abc") keeps the scheme and hides the credential after it.
void redact_secret(std::string& text, std::string_view key) {
    std::size_t from = 0;
    std::string lowered;
    bool lowered_current = false;
    while (true) {
        if (!lowered_current) {
            lowered = platform::ascii_lowercase(text);
            lowered_current = true;
        }
        const std::size_t at = lowered.find(key, from);
        if (at == std::string::npos) return;
        const std::size_t key_end = at + key.size();
        from = key_end;
        if (key_end < text.size() && is_word_byte(static_cast<unsigned char>(text[key_end]))) continue;
        std::size_t pos = skip_spaces(text, key_end);
        if (pos < text.size() && (text[pos] == '"' || text[pos] == '\'')) pos = skip_spaces(text, pos + 1);
        if (pos >= text.size() || (text[pos] != '=' && text[pos] != ':')) continue;
        pos = skip_spaces(text, pos + 1);
        std::size_t value_start = pos;
        std::size_t value_end = pos;
        if (pos < text.size() && (text[pos] == '"' || text[pos] == '\'')) {
            value_start = pos + 1;
            value_end = text.find(text[pos], value_start);
            if (value_end == std::string::npos) value_end = text.size();
        } else {
            while (value_end < text.size() && !is_value_end(text[value_end])) ++value_end;
            if (key == "authorization" && value_end > value_start &&
                std::all_of(text.begin() + static_cast<std::ptrdiff_t>(value_start),
                            text.begin() + static_cast<std::ptrdiff_t>(value_end),
                            [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }) &&
                space_at(text, value_end) != 0) {
                // A scheme word: the credential is the next run of non-white-space.
                const std::size_t credential = skip_spaces(text, value_end);
                std::size_t credential_end = credential;
                while (credential_end < text.size() && space_at(text, credential_end) == 0) ++credential_end;
                value_start = credential;
                value_end = credential_end;
            }
        }
        if (value_end == value_start) continue;
        text.replace(value_start, value_end - value_start, redacted_marker);
        lowered_current = false;
        from = value_start + redacted_marker.size();
    }
}

std::optional<std::string> usable_value(const char* value) {
    if (value == nullptr) return std::nullopt;
    std::string text(value);
    if (!platform::is_valid_utf8(text) || platform::trim_unicode(text).empty()) return std::nullopt;
    return text;
}

// "yyyy-MM-dd HH:mm:ss.fff" in local time.
std::string local_event_time(std::int64_t micros) {
    const std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
    std::tm tm{};
    ::localtime_r(&seconds, &tm);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, (micros % 1'000'000) / 1000);
}

// The current local time in the round-trip form "yyyy-MM-ddTHH:mm:ss.fffffff+hh:mm".
std::string local_round_trip_now() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::tm tm{};
    ::localtime_r(&now.tv_sec, &tm);
    const long offset = tm.tm_gmtoff;
    const long magnitude = offset < 0 ? -offset : offset;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:07}{}{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, now.tv_nsec / 100, offset < 0 ? '-' : '+',
                       magnitude / 3600, magnitude % 3600 / 60);
}

std::string field_text(const nlohmann::json& entry, const char* name) {
    const auto found = entry.find(name);
    if (found == entry.end()) return {};
    if (found->is_string()) return platform::lossy_utf8(found->get_ref<const std::string&>());
    if (found->is_array()) {  // fields that are not valid UTF-8 come as byte arrays
        std::string bytes;
        for (const auto& byte : *found)
            if (byte.is_number_unsigned()) bytes.push_back(static_cast<char>(byte.get<unsigned>() & 0xFF));
        return platform::lossy_utf8(bytes);
    }
    return {};
}

std::string one_line(std::string_view message) {
    std::string out;
    for (std::size_t i = 0; i < message.size();) {
        if (message[i] == '\r' || message[i] == '\n') {
            while (i < message.size() && (message[i] == '\r' || message[i] == '\n')) ++i;
            out.push_back(' ');
        } else {
            out.push_back(message[i++]);
        }
    }
    return std::string(platform::trim_unicode(out));
}

std::string_view level_name(std::string_view priority) {
    if (priority.size() == 1 && priority[0] >= '0' && priority[0] <= '7') {
        static constexpr std::array<std::string_view, 8> names = {"关键", "关键", "关键", "错误",
                                                                  "警告", "信息", "信息", "详细"};
        return names[static_cast<std::size_t>(priority[0] - '0')];
    }
    return "信息";
}

struct JournalEvent {
    std::int64_t micros = 0;
    nlohmann::ordered_json entry;
};

// One journal line in the event entry's form.
JournalEvent to_event(const nlohmann::json& line, bool user_journal) {
    JournalEvent event;
    const std::string stamp = field_text(line, "__REALTIME_TIMESTAMP");
    try {
        event.micros = stamp.empty() ? 0 : std::stoll(stamp);
    } catch (const std::exception&) {
        event.micros = 0;
    }
    const bool system_entry = !user_journal && (field_text(line, "_TRANSPORT") == "kernel" ||
                                                (!field_text(line, "_SYSTEMD_UNIT").empty() &&
                                                 field_text(line, "_SYSTEMD_USER_UNIT").empty()));
    std::string provider = field_text(line, "SYSLOG_IDENTIFIER");
    if (provider.empty()) provider = field_text(line, "_COMM");
    event.entry["TimeCreated"] = local_event_time(event.micros);
    event.entry["LogName"] = system_entry ? "System" : "Application";
    event.entry["ProviderName"] = provider;
    event.entry["Id"] = 0;
    event.entry["LevelDisplayName"] = level_name(field_text(line, "PRIORITY"));
    event.entry["Message"] = one_line(field_text(line, "MESSAGE"));
    return event;
}

// Runs the journal reader for one journal and appends its entries.
std::expected<void, std::string> read_journal(std::uint32_t minutes, const EventLogReaderOptions& options,
                                              bool user_journal, std::vector<JournalEvent>& events) {
    platform::ProcessLaunch launch;
    launch.program = options.journal_program;
    launch.arguments = {"--since", fmt::format("-{} min", minutes), "-o", "json", "--no-pager",
                        user_journal ? "--user" : "--system"};
    auto run = platform::run_captured(std::move(launch), std::size_t{256} << 20, options.time_limit);
    if (!run) return std::unexpected("无法启动系统日志提取：" + run.error().message);
    if (run->timed_out) return std::unexpected(std::string("系统日志提取超时"));
    if (run->exit_code != 0) {
        std::string error = platform::trimmed_output_text(run->err);
        if (error.empty()) error = "系统日志提取失败";
        return std::unexpected(std::move(error));
    }
    std::string_view rest = run->out;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (platform::trim_unicode(line).empty()) continue;
        try {
            const auto parsed = nlohmann::json::parse(line);
            if (parsed.is_object()) events.push_back(to_event(parsed, user_journal));
        } catch (const nlohmann::json::exception& error) {
            return std::unexpected(fmt::format("系统日志格式无效：{}", error.what()));
        }
    }
    return {};
}

}  // namespace

RedactionValues RedactionValues::from_process() {
    RedactionValues values;
    values.user_profile = usable_value(::getenv("HOME"));
    values.user_name = usable_value(::getenv("USER"));
    if (!values.user_name) values.user_name = usable_value(::getenv("LOGNAME"));
    std::array<char, 256> host{};
    if (::gethostname(host.data(), host.size() - 1) == 0) values.computer_name = usable_value(host.data());
    utsname names{};
    if (::uname(&names) == 0 && std::string_view(names.domainname) != "(none)")
        values.user_domain = usable_value(names.domainname);
    return values;
}

std::string replace_whole_word_ci(std::string_view text, std::string_view needle, std::string_view replacement) {
    return replace_ci(text, needle, replacement, true);
}

std::string redact_log_text(std::string_view input, const RedactionValues& values) {
    std::string text(input);
    if (values.user_profile) text = replace_ci(text, *values.user_profile, "%USERPROFILE%", false);
    replace_user_paths(text, ":\\users\\", true);
    replace_user_paths(text, ":/users/", true);
    replace_user_paths(text, "/home/", false);
    if (values.computer_name) text = replace_whole_word_ci(text, *values.computer_name, "<COMPUTER>");
    if (values.user_domain) text = replace_whole_word_ci(text, *values.user_domain, "<DOMAIN>");
    if (values.user_name) text = replace_whole_word_ci(text, *values.user_name, "<USER>");
    for (const std::string_view key : secret_keys) redact_secret(text, key);
    return text;
}

void redact_json_value(nlohmann::json& value, const RedactionValues& values) {
    if (value.is_string()) {
        value = redact_log_text(value.get_ref<const std::string&>(), values);
    } else if (value.is_array() || value.is_object()) {
        for (auto& item : value) redact_json_value(item, values);
    }
}

std::expected<std::string, std::string> redact_log_json(std::string_view text, const RedactionValues& values) {
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(fmt::format("系统日志格式无效：{}", error.what()));
    }
    redact_json_value(document, values);
    try {
        return document.dump(2);
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(fmt::format("系统日志脱敏失败：{}", error.what()));
    }
}

std::uint64_t event_count_of(std::string_view redacted_text) {
    const auto document = nlohmann::json::parse(redacted_text, nullptr, false);
    if (!document.is_object()) return 0;
    const auto found = document.find("EventCount");
    if (found == document.end()) return 0;
    if (found->is_number_unsigned()) return found->get<std::uint64_t>();
    if (found->is_number_integer() && found->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(found->get<std::int64_t>());
    return 0;
}

std::expected<std::string, std::string> read_recent_event_logs(std::uint32_t minutes, const EventLogReaderOptions& options) {
    std::vector<JournalEvent> events;
    if (auto system = read_journal(minutes, options, false, events); !system) return std::unexpected(system.error());
    // The user's own journal is optional: a user without one (or without access) adds nothing.
    std::vector<JournalEvent> user_events;
    if (read_journal(minutes, options, true, user_events))
        std::ranges::move(user_events, std::back_inserter(events));
    std::ranges::stable_sort(events, {}, &JournalEvent::micros);
    nlohmann::ordered_json document;
    document["ExportedAt"] = local_round_trip_now();
    document["RangeMinutes"] = minutes;
    document["Logs"] = {"System", "Application"};
    document["EventCount"] = events.size();
    document["Events"] = nlohmann::ordered_json::array();
    for (auto& event : events) document["Events"].push_back(std::move(event.entry));
    return document.dump(2);
}

std::uint32_t export_minutes(std::optional<std::uint32_t> minutes) {
    return std::clamp<std::uint32_t>(minutes.value_or(10), 1, 60);
}

std::expected<SystemLogExportResult, std::string> export_system_logs(std::optional<std::uint32_t> requested,
                                                                     const SystemLogExportOptions& options) {
    const std::uint32_t minutes = export_minutes(requested);
    const std::uint64_t exported_at = base::unix_time_seconds();
    const auto document = read_recent_event_logs(minutes, options.reader);
    if (!document) return std::unexpected(document.error());
    const auto redacted = redact_log_json(*document, options.values ? *options.values : RedactionValues::from_process());
    if (!redacted) return std::unexpected(redacted.error());
    const std::uint64_t event_count = event_count_of(*redacted);

    const fs::path folder = options.root.value_or(base::manager_root_directory()) / "vantorel" / "system" / "logs";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(fmt::format("创建系统日志目录失败：{}", ec.message()));
    const fs::path file = folder / fmt::format("Vantorel-System-Logs-last-{}min-{}.txt", minutes, exported_at);
    const std::string content = fmt::format(
        "Vantorel Manager 系统日志导出\n导出时间：{}\n时间范围：最近 {} 分钟\n日志来源：Windows System、Application\n"
        "隐私处理：已自动隐藏用户目录、账户、计算机名称及常见密码或令牌字段；分享前仍请检查内容。\n"
        "用途：系统异常时可把本文件交给第三方 AI 分析原因；如果确认由 Vantorel 管理器引起，请提交 Bug 并附上本文件和复现步骤。\n"
        "\n===== JSON PAYLOAD =====\n{}\n",
        exported_at, minutes, *redacted);
    if (auto written = base::write_file_atomically(file, content); !written)
        return std::unexpected("保存系统日志失败：" + written.error());
    return SystemLogExportResult{platform::lossy_utf8(file.string()), minutes, event_count, exported_at, true};
}

}  // namespace vantorel::system
