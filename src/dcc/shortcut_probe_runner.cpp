/*
 * Starts a probe program, waits for it by polling and turns a failed run into a short message. Two
 * drains empty the pipes in the background while the loop compares the elapsed time with the limit
 * and asks whether the process has ended; once it has started, both drains are finished before a
 * result or failure is returned. Time and sleeping come from the clock passed in, so the loop can
 * run without real waiting.
 */
#include "dcc/shortcut_probe_runner.hpp"

#include <signal.h>

#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/file_utils.hpp"
#include "base/pipe_drain.hpp"
#include "base/process_outcome.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::dcc {

namespace {

// Each output is kept up to this size; what comes beyond it is read and dropped, so a chatty
// program never stalls on a full pipe.
constexpr std::size_t probe_output_limit = 16 * 1024 * 1024;

// Kills the started process (not what it started) and reaps it; both only as far as they go.
void end_started_process(const platform::TrackedProcess& process) {
    (void)platform::signal_process(process, SIGKILL);  // it may have ended meanwhile
    (void)platform::wait_for_exit(process);            // reaped only; the run has failed already
}

}  // namespace

std::vector<std::string_view> split_probe_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // For "a\r\n\nb\r" the lines are a, an empty one, and b with its carriage return, since no
    // line feed follows it. The views point into text, which must outlive them.
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

ProbeClock system_probe_clock() {
    return {[] { return std::chrono::steady_clock::now(); },
            [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }};
}

std::expected<ProbeRun, std::string> run_probe_process_with_timeout(platform::ProcessLaunch launch,
                                                                    std::uint32_t limit_seconds, std::string_view label,
                                                                    const ProbeClock& clock) {
    launch.output = platform::ChildOutput::Capture;
    auto started = platform::start_process(launch);
    if (!started) return std::unexpected("启动 " + std::string(label) + " 失败：" + started.error().message);
    base::PipeDrain out(std::move(started->stdout_pipe), probe_output_limit);
    base::PipeDrain err(std::move(started->stderr_pipe), probe_output_limit);
    const auto& process = started->process;

    const auto start = clock.now();
    std::optional<std::string> failure;
    std::uint32_t exit_code = 0;
    for (;;) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start);
        // Elapsed time is cut to whole seconds, so with a limit of 120 a run at 119.9 s goes on
        // and one at 120.0 s is killed. This test comes before the exit check.
        if (elapsed.count() >= static_cast<std::int64_t>(limit_seconds)) {
            end_started_process(process);
            failure = std::string(label) + " 获取快捷键超时，请关闭启动弹窗后重试。";
            break;
        }
        const auto ended = platform::try_wait_for_exit(process);
        if (!ended) {
            end_started_process(process);
            failure = "读取 " + std::string(label) + " 运行状态失败：" + ended.error();
            break;
        }
        // An empty value means still running; only then does the loop sleep and try again.
        if (*ended) {
            exit_code = static_cast<std::uint32_t>(**ended);
            break;
        }
        clock.sleep(probe_poll_interval);
    }
    ProbeRun run{exit_code, out.finish(), err.finish()};
    if (failure) return std::unexpected(std::move(*failure));
    return run;
}

std::string probe_failure_message(std::string_view label, std::uint32_t exit_code, std::string_view standard_output,
                                  std::string_view standard_error) {
    std::string text = base::lossy_utf8(standard_error);
    if (platform::trim_unicode(text).empty()) text = base::lossy_utf8(standard_output);
    const std::string_view trimmed = platform::trim_unicode(text);

    const auto lines = split_probe_lines(trimmed);
    const std::size_t first = lines.size() > 5 ? lines.size() - 5 : 0;
    std::string joined;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i > first) joined += ' ';
        joined += lines[i];
    }
    // The cut counts characters rather than bytes, so a multi-byte character is not split. joined
    // is empty only when both outputs are blank.
    if (!joined.empty()) return platform::first_unicode_chars(joined, 500);
    return std::string(label) + " 获取快捷键失败，退出状态：" + base::exit_status_text(exit_code);
}

}  // namespace vantorel::dcc
