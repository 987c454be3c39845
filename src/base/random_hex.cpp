#include "base/random_hex.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "base/file_io.hpp"
#include "base/file_utils.hpp"

namespace vantorel::base {

std::expected<std::string, std::string> random_hex_32() {
    std::array<std::uint8_t, 32> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(error_text(std::error_code(errno, std::generic_category())));
        }
        filled += static_cast<std::size_t>(got);
    }
    return bytes32_to_hex(bytes);
}

}  // namespace vantorel::base
