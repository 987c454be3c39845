// PNG chunks built by hand, for tests that put odd or damaged chunks into a file.
#pragma once

#include <cstdint>
#include <string>

namespace vantorel::test {

// The CRC of a chunk's type and data, as PNG computes it.
inline std::uint32_t png_crc(const std::string& bytes) {
    std::uint32_t crc = 0xffffffffu;
    for (const unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline std::string big_endian_bytes(std::uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

// A whole chunk of the type and data, its CRC right.
inline std::string png_chunk(const std::string& type, const std::string& data) {
    return big_endian_bytes(static_cast<std::uint32_t>(data.size())) + type + data +
           big_endian_bytes(png_crc(type + data));
}

}  // namespace vantorel::test
