// Custom-node ZIP archives written with libzip for the tests and the benchmark: entries with
// content, folders, Unix modes (links, devices) and any name libzip stores as given ("..",
// absolute, backslashes), plus a patch of an entry's declared size in both of its headers, so
// that a small archive can claim gigabytes.
#pragma once

#include <zip.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantorel::test {

struct NodeZipEntry {
    std::string name;  // a name ending in "/" is a folder entry
    std::string content;
    std::optional<std::uint32_t> unix_mode;  // stored as made on Unix when set

    static NodeZipEntry file(std::string name, std::string content = "x = 1\n") {
        return NodeZipEntry{std::move(name), std::move(content), std::nullopt};
    }
    static NodeZipEntry folder(std::string name) { return NodeZipEntry{std::move(name), {}, std::nullopt}; }
    static NodeZipEntry with_mode(std::string name, std::uint32_t mode, std::string content = "target") {
        return NodeZipEntry{std::move(name), std::move(content), mode};
    }
};

// Writes the archive (stored entries) and answers its path. An empty list writes the bare end
// record, which libzip would not write.
inline std::filesystem::path write_node_zip(const std::filesystem::path& path, const std::vector<NodeZipEntry>& entries) {
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::remove(path);
    if (entries.empty()) {
        const char end_record[22] = {'P', 'K', 5, 6};
        std::ofstream(path, std::ios::binary).write(end_record, sizeof end_record);
        return path;
    }
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!archive) throw std::runtime_error("zip_open failed");
    for (const auto& entry : entries) {
        zip_int64_t index = -1;
        if (!entry.name.empty() && entry.name.back() == '/') {
            index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            zip_source_t* source = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
            index = source ? zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8) : -1;
            if (index < 0 && source) zip_source_free(source);
            if (index >= 0) zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
        }
        if (index < 0) throw std::runtime_error("zip add failed: " + entry.name + ": " + zip_strerror(archive));
        if (entry.unix_mode)
            zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                             *entry.unix_mode << 16);
    }
    if (zip_close(archive) != 0) {
        const std::string text = zip_strerror(archive);
        zip_discard(archive);
        throw std::runtime_error("zip_close failed: " + text);
    }
    return path;
}

inline std::string read_binary(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Sets the uncompressed size the central directory and the local header declare for the entry
// named `name` (a stored entry's compressed size stays what it is).
inline void declare_node_zip_entry_size(const std::filesystem::path& path, const std::string& name,
                                        std::uint32_t size) {
    std::string bytes = read_binary(path);
    const auto u16 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
               static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
    };
    const auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    const auto put32 = [&](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
    };
    const std::size_t end = bytes.rfind(std::string("PK\x05\x06", 4));
    if (end == std::string::npos) throw std::runtime_error("no end record");
    std::size_t at = u32(end + 16);
    const std::uint32_t count = u16(end + 10);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t name_length = u16(at + 28);
        const std::size_t next = at + 46 + name_length + u16(at + 30) + u16(at + 32);
        if (bytes.compare(at + 46, name_length, name) == 0) {
            put32(at + 24, size);
            put32(u32(at + 42) + 22, size);
            std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
            return;
        }
        at = next;
    }
    throw std::runtime_error("no entry " + name);
}

}  // namespace vantorel::test
