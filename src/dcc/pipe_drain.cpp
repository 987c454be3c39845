#include "dcc/pipe_drain.hpp"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace vantorel::dcc {

PipeDrain::PipeDrain(platform::UniqueFd fd, std::size_t limit) : fd_(std::move(fd)), limit_(limit) {
    if (fd_.valid()) thread_ = std::jthread([this] { run(); });
}

std::string PipeDrain::finish() {
    finishing_ = true;
    if (thread_.joinable()) thread_.join();
    return text_;
}

void PipeDrain::run() {
    std::array<char, 4096> buffer{};
    for (;;) {
        pollfd entry{fd_.get(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, 50);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            if (ready < 0 || finishing_) return;
            continue;
        }
        const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        const auto count = static_cast<std::size_t>(n);
        if (text_.size() < limit_) text_.append(buffer.data(), std::min(count, limit_ - text_.size()));
    }
}

}  // namespace vantorel::dcc
