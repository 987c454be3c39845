// A hidden probe run of 3ds Max or Blender: the program started with both outputs drained by
// reader threads while the caller polls against a time limit, and the failure text of a run that
// ended with a non-zero exit code.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_launch.hpp"

namespace vantorel::dcc {

// The monotonic clock the runner reads and the sleep between two polls (replaced in tests).
struct ProbeClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
};
ProbeClock system_probe_clock();

inline constexpr std::chrono::milliseconds probe_poll_interval{200};

// What a probe run left: its exit code (128 + the signal number when a signal ended it on its
// own) and both outputs.
struct ProbeRun {
    std::uint32_t exit_code = 0;
    std::string standard_output;
    std::string standard_error;
};

// Starts the prepared program with both outputs on new pipes, each read by a thread of its own,
// and polls every 200 ms whether it has ended. Once `limit_seconds` whole seconds have passed the
// started process alone is killed and waited for: label + " 获取快捷键超时，请关闭启动弹窗后重试。".
// "启动 <label> 失败：…" when it cannot start; "读取 <label> 运行状态失败：…" (after killing it) when
// its state cannot be asked. The readers are joined on every path.
std::expected<ProbeRun, std::string> run_probe_process_with_timeout(platform::ProcessLaunch launch,
                                                                    std::uint32_t limit_seconds, std::string_view label,
                                                                    const ProbeClock& clock = system_probe_clock());

// The lines of a probe's text: split at line feeds, a carriage return before one belonging to
// the break; no empty line after a final line feed.
std::vector<std::string_view> split_probe_lines(std::string_view text);

// Standard error when not blank, else standard output, trimmed, its last five lines joined by
// single spaces and cut to 500 characters; when that is empty, label +
// " 获取快捷键失败，退出状态：" and the exit status text.
std::string probe_failure_message(std::string_view label, std::uint32_t exit_code, std::string_view standard_output,
                                  std::string_view standard_error);

}  // namespace vantorel::dcc
