/*
 * Fills a fixed-size array from getrandom and spells it in hexadecimal, two digits for each byte.
 * A failed fill returns the system's error text and no partial identifier.
 */
#include "base/random_hex.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "base/file_io.hpp"
#include "base/file_utils.hpp"

namespace vantorel::base {

namespace {

std::expected<void, std::string> fill_random(std::uint8_t* bytes, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
        // getrandom may deliver fewer bytes than asked for, so each pass requests only the rest; a
        // call interrupted by a signal is repeated with nothing lost.
        const ssize_t got = ::getrandom(bytes + filled, size - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(error_text(std::error_code(errno, std::generic_category())));
        }
        filled += static_cast<std::size_t>(got);
    }
    return {};
}

}  // namespace

std::expected<std::string, std::string> random_hex_16() {
    std::array<std::uint8_t, 16> bytes{};
    if (auto filled = fill_random(bytes.data(), bytes.size()); !filled) return std::unexpected(filled.error());
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t b : bytes) {
        // The high half comes first: 0xA7 gives "a7".
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 0x0F]);
    }
    return text;
}

std::expected<std::string, std::string> random_hex_32() {
    std::array<std::uint8_t, 32> bytes{};
    if (auto filled = fill_random(bytes.data(), bytes.size()); !filled) return std::unexpected(filled.error());
    return bytes32_to_hex(bytes);
}

}  // namespace vantorel::base
