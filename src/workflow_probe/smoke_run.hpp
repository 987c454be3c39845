// The run the program carries out: the installation found from the desktop program's settings, a
// server that answers (started for the run when allowed), the workflows collected, the samples
// staged, the runner, and the clean-up on every path: the samples deleted and a server the probe
// started stopped. A server that was already running is never touched.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comfyui/workflow_submission.hpp"
#include "platform/tracked_process.hpp"
#include "records/comfyui_installation_records.hpp"
#include "workflow_probe/smoke_report.hpp"
#include "workflow_probe/smoke_submission.hpp"

namespace vantorel::workflow_probe {

inline constexpr int server_probe_attempts = 2;
inline constexpr std::chrono::seconds server_start_deadline{90};
inline constexpr std::chrono::milliseconds server_start_poll{500};

inline constexpr std::string_view server_not_running_message =
    "ComfyUI 尚未运行；使用 --start-if-needed 后可由测试器临时启动。";

// What the run takes from outside (tests replace each; empty members use the real ones).
struct SmokeRunSetup {
    std::optional<std::filesystem::path> settings_path;  // comfyui_settings_path() when none
    comfyui::ApiWait wait;  // the probe of the server and the pause after a failed one (also while starting)
    std::function<std::chrono::steady_clock::time_point()> steady_now;  // the start deadline's clock
    std::chrono::milliseconds start_deadline = server_start_deadline;
    SmokeClock clock;  // the stamps and the submission's waits
};

// Waits for the server the probe started: succeeds once the API answers; fails with "无法读取
// ComfyUI 启动进程：<cause>", "ComfyUI 启动后提前退出：<status>" or, when the deadline passes,
// "ComfyUI 启动超时。". On every failure the child's tree is killed and the child reaped.
std::expected<void, std::string> await_started_comfyui(const ComfyUiInstallation& installation,
                                                       const platform::TrackedProcess& child,
                                                       const SmokeRunSetup& setup = {});

// Appends the .json files (extension in any letter case) under `folder`, sub-folders included,
// in listing order. Symbolic links are skipped; a folder that does not exist adds nothing.
// Fails with "无法读取工作流目录 <folder>：<cause>" or "无法读取工作流目录项：<cause>".
std::expected<void, std::string> scan_workflow_dir(const std::filesystem::path& folder,
                                                   std::vector<std::filesystem::path>& workflows);

// Sorts by the path's text with ASCII letters lower-cased (byte order, the exact text breaking
// ties) and drops repeated entries. Names are case-sensitive here: two paths are the same
// workflow only when their texts are equal, so A.json and a.json both stay.
void sort_workflow_list(std::vector<std::filesystem::path>& workflows);

// The folders scanned, the sort, the extra files and the limit.
std::expected<std::vector<std::filesystem::path>, std::string> collect_smoke_workflows(
    const SmokeOptions& options, const ComfyUiInstallation& installation);

// The report of a whole run, or the message of a run that could not be carried out.
std::expected<SmokeReport, std::string> prepare_smoke_run(const SmokeOptions& options, const SmokeRunSetup& setup);
std::expected<SmokeReport, std::string> prepare_smoke_run(const SmokeOptions& options);

}  // namespace vantorel::workflow_probe
