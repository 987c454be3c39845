// Model archives for 3ds Max: the model drag (a small MAXScript drop script is dragged while the
// archive is unpacked in the background, the two meeting through a ready file and an error file
// beside the script) and the model extraction cache that the drag and the open in 3ds Max share.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "dcc/outbound_drag.hpp"

namespace vantorel::dcc {

inline constexpr const char* model_archive_message = "请选择 ZIP、7Z、RAR、TAR、GZ、BZ2 或 XZ 格式的模型压缩包。";
inline constexpr const char* model_cache_busy_message = "模型解压缓存正在被其他任务使用，请稍后重试。";
inline constexpr const char* model_zip_too_large_message = "模型 ZIP 解压后超过 8 GB，已取消打开。";
// The most a model ZIP may declare, and write, in all its entries.
inline constexpr std::uint64_t model_zip_limit = 8'589'934'592ULL;
// A model ZIP that unpacks to far more than its own size allows (base::unpacked_size_limit).
inline constexpr const char* model_zip_out_of_proportion_message = "模型 ZIP 解压后的大小远超压缩包本身，已取消打开。";
inline constexpr const char* model_zip_too_many_entries_message = "模型 ZIP 中的文件过多，已取消打开。";

// The three files of one model drag in "<workspace temp>/outbound-drag/max".
struct MaxModelDragRequest {
    std::filesystem::path script;  // "<stem>.ms", the dragged file
    std::filesystem::path ready;   // "<stem>.scene", written when the scene is ready
    std::filesystem::path error;   // "<stem>.error", written when the extraction failed
};

// The request files' stem: the trimmed title, else the archive's file name, else "max-model",
// made a safe file name and cut to 48 characters, then "-" and the time in nanoseconds.
std::string max_model_drag_stem(std::string_view title, const std::filesystem::path& archive,
                                 std::uint64_t unix_nanos);

// The drop script: one parenthesised MAXScript block holding the four values as literals.
std::string max_model_drop_script(std::string_view archive, std::string_view ready_file, std::string_view error_file,
                                  std::string_view title);

// Checks the archive (an existing path with an archive extension, trimmed), creates the drag
// folder and writes the drop script. The companion files are not written here.
std::expected<MaxModelDragRequest, std::string> prepare_max_model_drag(std::string_view resource_path,
                                                                       std::string_view title);

// Unpacks the dragged archive and writes the scene's path (without a line end) to the ready file
// or the message to the error file, and one trace line: "extract_ready", "extract_error", or
// "extract_cancelled" when a newer model drag has started since. A failure escaping the
// extraction is written and traced as "extract_error".
void run_model_drag_extraction(std::string_view archive, const std::filesystem::path& ready_file,
                               const std::filesystem::path& error_file, const std::optional<std::string>& trace_id,
                               std::uint64_t generation, std::chrono::steady_clock::time_point started);

// The scene of the archive in the model extraction cache, unpacking it on a miss; holds the
// extraction cache lock throughout. In drag mode the work gives up with "解压已被新的拖拽取消。"
// once the drag generation differs from `generation` (checked before each ZIP entry and inside
// the installed extractor). On success the entry's marker is refreshed and the cache trimmed; a
// failed extraction removes the entry.
std::expected<std::filesystem::path, std::string> prepare_max_model_for_open(const std::filesystem::path& archive,
                                                                             bool drag_mode, std::uint64_t generation);

// prepare_max_model_for_open in normal mode for an existing file with an archive extension,
// else model_archive_message.
std::expected<std::filesystem::path, std::string> extract_model_archive_checked(const std::filesystem::path& archive);

// The same check, then prepare_max_model_for_open in drag mode with the drag's generation.
std::expected<std::filesystem::path, std::string> extract_model_archive_for_drag(const std::filesystem::path& archive,
                                                                                 std::uint64_t generation);

// Test seam: called with each ZIP entry's index before the entry is unpacked (after the previous
// one was), under the extraction cache lock; empty to remove.
void set_model_zip_entry_hook(std::function<void(std::uint64_t index)> hook);

// The model drag command inside the outbound drag frame.
std::expected<void, std::string> start_max_resource_drag(platform::AppHandle& app, const platform::WindowPtr& window,
                                                         const std::string& resource_path, const std::string& title,
                                                         const OutboundDragArgs& args);

}  // namespace vantorel::dcc
