#include "comfyui/install_process.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/captured_run.hpp"

namespace vantorel::comfyui {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int cancel_poll_ms = 100;
constexpr std::size_t longest_line = 65'536;
constexpr std::size_t failure_text_bytes = 2'000;  // a longer line is cut here for the line sink

// One output: its tail and the line being assembled.
struct OutputState {
    platform::UniqueFd* fd;
    std::string* tail;
    std::string line;
};

void keep_tail(std::string& tail, std::string_view piece, std::size_t keep) {
    if (keep == 0) return;
    if (piece.size() >= keep) {
        tail.assign(piece.substr(piece.size() - keep));
        return;
    }
    tail.append(piece);
    if (tail.size() > keep) tail.erase(0, tail.size() - keep);
}

void feed_lines(OutputState& output, std::string_view piece, const InstallStepLineSink& on_line) {
    if (!on_line) return;
    for (char c : piece) {
        if (c == '\n' || c == '\r') {
            if (!output.line.empty()) on_line(output.line);
            output.line.clear();
        } else if (output.line.size() < longest_line) {
            output.line.push_back(c);
        }
    }
}

bool is_cancelled(const std::shared_ptr<std::atomic<bool>>& flag) { return flag && flag->load(); }

}  // namespace

std::expected<InstallStepRun, std::string> run_install_step(platform::ProcessLaunch launch,
                                                            const InstallStepLimits& limits,
                                                            const std::shared_ptr<std::atomic<bool>>& cancel_flag,
                                                            const InstallStepLineSink& on_line) {
    launch.output = platform::ChildOutput::Capture;
    auto started = platform::start_process(launch);
    if (!started) return std::unexpected(std::move(started.error().message));
    const auto deadline = Clock::now() + limits.time_limit;
    InstallStepRun run;
    OutputState outputs[2] = {{&started->stdout_pipe, &run.out_tail, {}}, {&started->stderr_pipe, &run.err_tail, {}}};
    std::vector<char> buffer(65'536);

    // Ends the step early: its whole tree goes, then it is reaped.
    const auto stop = [&](bool timed_out) {
        platform::end_process_tree(started->process);
        run.exit_code = -1;
        (timed_out ? run.timed_out : run.cancelled) = true;
        return run;
    };

    for (;;) {
        if (is_cancelled(cancel_flag)) return stop(false);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return stop(true);
        const int wait_ms = static_cast<int>(std::min<long long>(left, cancel_poll_ms));

        pollfd entries[2];
        int open = 0;
        for (int i = 0; i < 2; ++i) {
            entries[i] = pollfd{outputs[i].fd->valid() ? outputs[i].fd->get() : -1, POLLIN, 0};
            if (outputs[i].fd->valid()) ++open;
        }
        if (open == 0) {
            // Both outputs closed: wait for the end itself, still within the limit and cancellable.
            const auto ended = platform::try_wait_for_exit(started->process);
            if (!ended) {
                run.exit_code = -1;
                return run;
            }
            if (*ended) {
                run.exit_code = **ended;
                return run;
            }
            pollfd end_entry{started->process.pidfd(), POLLIN, 0};
            (void)::poll(&end_entry, 1, wait_ms);
            continue;
        }
        const int ready = ::poll(entries, 2, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return stop(true);
        }
        for (int i = 0; i < 2; ++i) {
            auto& output = outputs[i];
            if (!output.fd->valid() || entries[i].revents == 0) continue;
            const ssize_t n = ::read(output.fd->get(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (on_line && !output.line.empty()) on_line(output.line);
                output.line.clear();
                output.fd->reset();
                continue;
            }
            const std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
            keep_tail(*output.tail, piece, limits.keep_tail);
            feed_lines(output, piece, on_line);
        }
    }
}

std::string install_step_limit_text(std::chrono::milliseconds limit) {
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(limit).count();
    if (minutes >= 1) return std::to_string(minutes) + " 分钟";
    return std::to_string(std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(limit).count())) + " 秒";
}

std::string install_step_failure_text(const InstallStepRun& run) {
    std::string_view tail = run.err_tail;
    if (platform::trimmed_output_text(tail).empty()) tail = run.out_tail;
    // The last lines are what says why; a message keeps about the last two thousand bytes, from
    // the start of a line.
    if (tail.size() > failure_text_bytes) {
        tail.remove_prefix(tail.size() - failure_text_bytes);
        if (const auto line = tail.find('\n'); line != std::string_view::npos && line + 1 < tail.size())
            tail.remove_prefix(line + 1);
    }
    return platform::trimmed_output_text(tail);
}

}  // namespace vantorel::comfyui
