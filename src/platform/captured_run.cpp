#include "platform/captured_run.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "platform/unicode_text.hpp"

namespace vantorel::platform {

namespace {

using Clock = std::chrono::steady_clock;

std::expected<CapturedRun, StartFailure> run(ProcessLaunch launch, std::size_t keep,
                                             std::optional<Clock::time_point> deadline) {
    launch.output = ChildOutput::Capture;
    auto started = start_process(launch);
    if (!started) return std::unexpected(std::move(started.error()));
    CapturedRun run;
    std::vector<char> buffer(65536);
    UniqueFd* fds[2] = {&started->stdout_pipe, &started->stderr_pipe};
    std::string* texts[2] = {&run.out, &run.err};
    for (;;) {
        pollfd entries[2];
        int open = 0;
        for (int i = 0; i < 2; ++i) {
            entries[i] = pollfd{fds[i]->valid() ? fds[i]->get() : -1, POLLIN, 0};
            if (fds[i]->valid()) ++open;
        }
        if (open == 0) break;
        int wait_ms = -1;
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) break;
            wait_ms = static_cast<int>(std::min<long long>(left, 1'000'000));
        }
        const int ready = ::poll(entries, 2, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (!fds[i]->valid() || entries[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i]->get(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                fds[i]->reset();
                continue;
            }
            std::string& text = *texts[i];
            if (text.size() < keep) text.append(buffer.data(), std::min<std::size_t>(n, keep - text.size()));
        }
    }
    if (deadline) {
        // The outputs closed, or the limit came first: a program still running then is ended with
        // its tree; one that ended (perhaps leaving a process that holds its output) is reaped.
        for (;;) {
            const auto ended = try_wait_for_exit(started->process);
            if (!ended) {
                run.exit_code = -1;
                return run;
            }
            if (*ended) {
                run.exit_code = **ended;
                return run;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) break;
            pollfd entry{started->process.pidfd(), POLLIN, 0};
            (void)::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 1'000'000)));  // woken by its end or the limit
        }
        end_process_tree(started->process);
        run.timed_out = true;
        run.exit_code = -1;
        return run;
    }
    const auto code = wait_for_exit(started->process);
    run.exit_code = code ? *code : -1;
    return run;
}

}  // namespace

std::expected<CapturedRun, StartFailure> run_captured(ProcessLaunch launch, std::size_t keep) {
    return run(std::move(launch), keep, std::nullopt);
}

std::expected<CapturedRun, StartFailure> run_captured(ProcessLaunch launch, std::size_t keep,
                                                      std::chrono::milliseconds time_limit) {
    return run(std::move(launch), keep, Clock::now() + time_limit);
}

std::string trimmed_output_text(std::string_view bytes) { return std::string(trim_unicode(lossy_utf8(bytes))); }

}  // namespace vantorel::platform
