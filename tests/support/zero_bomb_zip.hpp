// A ZIP archive of about 1 MB whose one deflated entry unpacks to 1 GiB of zeros, written in well
// under a second: 1 MiB of zeros is deflated once with a full flush (byte-aligned, with no history
// behind it) and that block is repeated; the CRC is combined the same way.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vantorel::test {

inline constexpr std::uint64_t zero_bomb_bytes = 1ull << 30;

inline void write_zero_bomb_zip(const std::filesystem::path& path, const std::string& name = "zeros.bin",
                                std::uint64_t unpacked = zero_bomb_bytes) {
    constexpr std::size_t chunk = 1 << 20;
    const std::vector<unsigned char> zeros(chunk, 0);
    const auto deflated = [&](const unsigned char* data, std::size_t size, int flush) {
        z_stream stream{};
        deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
        std::vector<unsigned char> out(deflateBound(&stream, size) + 64);
        stream.next_in = const_cast<unsigned char*>(data);
        stream.avail_in = static_cast<uInt>(size);
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        deflate(&stream, flush);
        out.resize(out.size() - stream.avail_out);
        deflateEnd(&stream);
        return std::string(out.begin(), out.end());
    };
    const std::string block = deflated(zeros.data(), chunk, Z_FULL_FLUSH);
    const std::string last = deflated(nullptr, 0, Z_FINISH);
    const std::uint64_t count = unpacked / chunk;
    const uLong chunk_crc = crc32(0, zeros.data(), chunk);
    uLong crc = 0;
    for (std::uint64_t i = 0; i < count; ++i) crc = crc32_combine(crc, chunk_crc, chunk);
    const std::uint64_t packed = count * block.size() + last.size();

    std::string bytes;
    const auto u16 = [&bytes](std::uint32_t v) { bytes += static_cast<char>(v & 0xff); bytes += static_cast<char>(v >> 8 & 0xff); };
    const auto u32 = [&](std::uint32_t v) { u16(v & 0xffff); u16(v >> 16); };
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    u32(0x04034b50); u16(20); u16(0); u16(8); u16(0); u16(0x21);
    u32(static_cast<std::uint32_t>(crc)); u32(static_cast<std::uint32_t>(packed)); u32(static_cast<std::uint32_t>(unpacked));
    u16(static_cast<std::uint32_t>(name.size())); u16(0);
    bytes += name;
    out << bytes;
    for (std::uint64_t i = 0; i < count; ++i) out << block;
    out << last;
    const std::uint64_t directory_at = 30 + name.size() + packed;
    bytes.clear();
    u32(0x02014b50); u16(20); u16(20); u16(0); u16(8); u16(0); u16(0x21);
    u32(static_cast<std::uint32_t>(crc)); u32(static_cast<std::uint32_t>(packed)); u32(static_cast<std::uint32_t>(unpacked));
    u16(static_cast<std::uint32_t>(name.size())); u16(0); u16(0); u16(0); u16(0); u32(0); u32(0);
    bytes += name;
    const std::uint64_t directory_size = bytes.size();
    u32(0x06054b50); u16(0); u16(0); u16(1); u16(1);
    u32(static_cast<std::uint32_t>(directory_size)); u32(static_cast<std::uint32_t>(directory_at)); u16(0);
    out << bytes;
}

}  // namespace vantorel::test
