// Following a queued prompt on the local ComfyUI server by its id: its state read from the
// server's history and queue, the output files it produced (opened to the asset protocol so the
// front end can preview them), and its cancellation. Nothing is stored here: the server's history
// and queue are the only state.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/http_clients.hpp"
#include "platform/shell.hpp"
#include "records/comfyui_installation_records.hpp"
#include "records/json_codec.hpp"

namespace vantorel::comfyui {

// One output file of a task.
struct ComfyUiWorkflowOutput {
    std::string id;  // "{nodeId}:{kind}:{index}:{filename}"
    std::string node_id;
    std::string filename;
    std::string subfolder;
    std::string file_type;   // "output", "temp" or "input"
    std::string media_type;  // "image", "video", "audio" or "file"
    std::string url;
    std::optional<std::string> local_path;
    std::optional<std::uint64_t> bytes;
    bool operator==(const ComfyUiWorkflowOutput&) const = default;
};
VANTOREL_RECORD(ComfyUiWorkflowOutput);

// The answer of `get_comfyui_workflow_task`.
struct ComfyUiWorkflowTask {
    std::string prompt_id;
    std::string status;  // "completed", "failed", "running", "queued" or "stopped"
    std::string message;
    std::vector<ComfyUiWorkflowOutput> outputs;
};
VANTOREL_RECORD(ComfyUiWorkflowTask);

inline constexpr std::size_t max_prompt_id_bytes = 256;
inline constexpr std::chrono::milliseconds task_state_timeout{3000};
inline constexpr std::chrono::milliseconds task_cancel_timeout{4000};

inline constexpr std::string_view invalid_prompt_id_message = "ComfyUI 任务标识无效。";
inline constexpr std::string_view task_completed_message = "ComfyUI 已完成，结果已收集。";
inline constexpr std::string_view task_failed_message = "ComfyUI 执行失败。";
inline constexpr std::string_view task_running_message = "ComfyUI 正在执行。";
inline constexpr std::string_view task_queued_message = "ComfyUI 正在队列中等待。";
inline constexpr std::string_view task_stopped_message = "任务已结束或不在队列中，已停止运行，可重新运行。";
inline constexpr std::string_view task_dequeued_message = "已将任务移出队列。";
inline constexpr std::string_view task_interrupted_message = "已终止正在执行的任务。";

// Where a prompt stands in the server's queue.
struct QueuedPromptStatus {
    std::string status;  // "running" or "queued"
    std::string message;
    bool operator==(const QueuedPromptStatus&) const = default;
};

// Whether any string value inside `value` (array elements and object member values at any
// depth, never object keys) equals `text`.
bool json_contains_string(const nlohmann::json& value, std::string_view text);

// Running when the queue's `queue_running` holds the id anywhere inside it, else queued when its
// `queue_pending` does; none otherwise (also for a queue answer that is not an object).
std::optional<QueuedPromptStatus> queue_status_of_prompt(const nlohmann::json& queue, std::string_view prompt_id);

// The task as the history answer records it, with its outputs; none when the history does not
// hold the prompt.
std::optional<ComfyUiWorkflowTask> workflow_task_from_history(std::string_view prompt_id,
                                                              const ComfyUiInstallation& installation,
                                                              const nlohmann::json& history);

// The path of an output file inside the installation: the root, the folder named like the file
// type, then each component of the sub-folder and of the file name ("/" and "\" both separate).
// None when any component is not a plain name (a root, a drive, "..", ".").
std::optional<std::filesystem::path> comfyui_output_local_path(const std::filesystem::path& comfyui_root,
                                                               std::string_view file_type, std::string_view subfolder,
                                                               std::string_view filename);

// Adds every output file to the asset protocol's allow-list, in order: only a file whose
// canonical form is a regular file inside the installation's output, temp or input folder (a
// link in the output folder that leads elsewhere is passed over). The first refusal answers
// "无法授权 ComfyUI 输出预览 {path}：{cause}".
std::expected<void, std::string> authorize_output_previews(platform::AppHandle& app,
                                                           const ComfyUiInstallation& installation,
                                                           const ComfyUiWorkflowTask& task);

// The cancellation steps against a server at `base_url` (no trailing "/"), with a client built for
// them: the removal from the queue (sent whatever the prompt's state), a fresh read of the queue,
// and the interrupt only when that read shows the prompt running. Answers the confirmation or the
// failure's message. The workflow probe stops its prompts with it too.
std::expected<std::string, std::string> cancel_comfyui_prompt(const base::HttpClient& client,
                                                              std::string_view base_url, std::string_view prompt_id);

// The commands' bodies.
std::expected<ComfyUiWorkflowTask, std::string> get_comfyui_workflow_task(platform::AppHandle& app,
                                                                          const std::filesystem::path& settings_path,
                                                                          std::string_view prompt_id);
std::expected<std::string, std::string> cancel_comfyui_workflow_task(const std::filesystem::path& settings_path,
                                                                     std::string_view prompt_id);

}  // namespace vantorel::comfyui
