#include "platform/unique_fd.hpp"

#include <cerrno>

#include <unistd.h>

namespace vantorel::platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

void UniqueFd::reset() {
    if (fd_ >= 0) ::close(release());
}

std::expected<void, std::error_code> UniqueFd::close() {
    const int fd = release();
    if (fd < 0) return {};
    // Linux releases the descriptor even when close reports an error, so it is never retried.
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(std::error_code(errno, std::system_category()));
    return {};
}

}  // namespace vantorel::platform
