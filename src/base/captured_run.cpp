#include "base/captured_run.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vantorel::base {

std::expected<CapturedRun, platform::StartFailure> run_captured(platform::ProcessLaunch launch, std::size_t keep) {
    launch.output = platform::ChildOutput::Capture;
    auto started = platform::start_process(launch);
    if (!started) return std::unexpected(std::move(started.error()));
    CapturedRun run;
    std::vector<char> buffer(65536);
    platform::UniqueFd* fds[2] = {&started->stdout_pipe, &started->stderr_pipe};
    std::string* texts[2] = {&run.out, &run.err};
    for (;;) {
        pollfd entries[2];
        int open = 0;
        for (int i = 0; i < 2; ++i) {
            entries[i] = pollfd{fds[i]->valid() ? fds[i]->get() : -1, POLLIN, 0};
            if (fds[i]->valid()) ++open;
        }
        if (open == 0) break;
        const int ready = ::poll(entries, 2, -1);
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
    const auto code = platform::wait_for_exit(started->process);
    run.exit_code = code ? *code : -1;
    return run;
}

}  // namespace vantorel::base
