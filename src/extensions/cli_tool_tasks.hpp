// Command-line tool tasks: video download (yt-dlp), image batch download (gallery-dl),
// speech-to-text (whisper.cpp) and document export (Typst), run from their install folders as
// background tasks whose output lines and end are sent to the front end as events. At most one
// task per tool id runs at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.hpp"
#include "platform/unique_fd.hpp"
#include "records/comfyui_records.hpp"

namespace vantorel::commands {
class CommandRegistry;
}

namespace vantorel::extensions {

inline constexpr std::string_view cli_tool_progress_event = "cli-tool-progress";
inline constexpr std::string_view cli_tool_finished_event = "cli-tool-finished";

struct CliToolProgress {
    std::string tool_id;
    std::string line;              // without its line end, cut to 300 characters and "…"
    std::optional<double> percent;  // yt-dlp only
    std::string speed;              // yt-dlp: the speed word; whisper-cpp: the bracketed time range
    std::uint32_t count = 0;        // the task's file counter after this line
};

struct CliToolFinished {
    std::string tool_id;
    bool success = false;    // waited for, exit code 0
    bool cancelled = false;  // a stop was asked for
    std::string message;
};

std::string to_payload(const CliToolProgress& progress);
std::string to_payload(const CliToolFinished& finished);

// Where a task's events go: the event name and its compact JSON payload. Never fails.
using CliEventSink = std::function<void(std::string_view event, const std::string& payload)>;

// "文档导出", "视频下载", "图片批量下载", "语音转文字", else "扩展任务".
std::string cli_task_display_name(std::string_view tool_id);

// Input checks: the trimmed value or the message for the user.
std::expected<std::string, std::string> require_existing_file(std::string_view text, std::string_view label);
std::expected<std::string, std::string> validate_source_url(std::string_view text);
std::expected<std::string, std::string> ensure_output_directory(std::string_view text);

// The output-line parsers.
std::optional<double> parse_progress_percent(std::string_view line);
std::string parse_download_speed(std::string_view line);
std::string parse_bracket_timestamp(std::string_view line);
// The line as the progress event carries it: lines above 300 characters keep their first 300
// characters followed by "…".
std::string cut_progress_line(std::string_view line);

std::vector<std::string> yt_dlp_quality_arguments(std::string_view quality);

// The gallery-dl extractor module's text, and writing it into the per-user extractor folder
// (only when its bytes differ): the folder, or "无法准备网页图片解析：<cause>".
std::string gallery_dl_extractor_module();
std::filesystem::path gallery_dl_extractor_folder();
std::expected<std::filesystem::path, std::string> write_gallery_dl_extractor();

struct WhisperCache {
    std::filesystem::path models;
    std::filesystem::path input;
    std::filesystem::path output;
};
// The first usable cache root (its path text pure ASCII, a private folder of the current user)
// with its three sub-folders.
std::expected<WhisperCache, std::string> prepare_whisper_cache();
// The model's copy in `models`, copied unless a copy of the same size is there.
std::expected<std::filesystem::path, std::string> stage_whisper_model(const std::filesystem::path& model,
                                                                      const std::filesystem::path& models);
std::string media_stem_or_default(const std::filesystem::path& media);
std::string media_extension_or_default(const std::filesystem::path& media);

// Starts the task; its events go to `emit`. The message of the first failing check otherwise.
std::expected<void, std::string> run_cli_tool_task(const CliToolRequest& request, CliEventSink emit);

// Reads one output pipe of a task to its end, one progress event per non-blank line.
void read_cli_tool_output(platform::UniqueFd pipe, const std::string& tool_id,
                          const std::shared_ptr<std::atomic<std::uint32_t>>& counter, const CliEventSink& emit);

// Ends the tool's running task, recording the stop request; nothing when none runs.
std::expected<void, std::string> stop_cli_tool_task(std::string_view tool_id);

std::expected<std::optional<std::string>, std::string> select_cli_output_directory(platform::AppHandle& app);
std::expected<std::optional<std::string>, std::string> select_cli_input_file(platform::AppHandle& app,
                                                                            std::string_view kind);

void register_cli_tool_commands(commands::CommandRegistry& registry);

}  // namespace vantorel::extensions
