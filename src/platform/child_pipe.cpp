#include "platform/child_pipe.hpp"

#include <unistd.h>

#include <cerrno>

namespace vantorel::platform {

std::string drain_child_pipe(UniqueFd pipe) {
    std::string bytes;
    if (!pipe.valid()) return bytes;
    char buffer[8192];
    while (true) {
        const ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
        if (n > 0) {
            bytes.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;  // end of the pipe, or an error: keep what was read
    }
    return bytes;
}

}  // namespace vantorel::platform
