#include "base/base64_text.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

namespace vantorel::base {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_values() {
    std::array<std::int8_t, 256> values{};
    values.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i) values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return values;
}

constexpr auto values = make_values();

}  // namespace

std::string encode_base64(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 3; ++k)
            group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        for (std::size_t k = 0; k < 4; ++k)
            out.push_back(k <= n ? alphabet[(group >> (18 - 6 * k)) & 0x3F] : '=');
    }
    return out;
}

std::optional<std::string> decode_base64_strict(std::string_view text) {
    auto decoded = decode_base64_explained(text);
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
}

std::expected<std::string, std::string> decode_base64_explained(std::string_view text) {
    std::size_t data_chars = text.size();
    while (data_chars > 0 && text[data_chars - 1] == '=') --data_chars;
    for (std::size_t i = 0; i < data_chars; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (values[c] < 0) return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", c, i));
    }
    if (data_chars % 4 == 1) return std::unexpected(std::string("Invalid input length."));
    const std::size_t padding = text.size() - data_chars;
    if (padding != (4 - data_chars % 4) % 4) return std::unexpected(std::string("Invalid padding"));

    std::string out;
    out.reserve(data_chars / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int bit_count = 0;
    for (std::size_t i = 0; i < data_chars; ++i) {
        bits = (bits << 6) | static_cast<std::uint32_t>(values[static_cast<unsigned char>(text[i])]);
        bit_count += 6;
        if (bit_count >= 8) {
            bit_count -= 8;
            out.push_back(static_cast<char>((bits >> bit_count) & 0xFF));
        }
    }
    // The bits left over must be zero (canonical encoding).
    if (bit_count > 0 && (bits & ((1u << bit_count) - 1)) != 0) {
        const auto last = static_cast<unsigned char>(text[data_chars - 1]);
        return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", last, data_chars - 1));
    }
    return out;
}

}  // namespace vantorel::base
