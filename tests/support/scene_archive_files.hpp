// ZIP archives for the 3ds Max material preview scene tests, written with libzip: entries with
// optional Unix modes, directory entries, Deflate or Stored data, and a way to patch the declared
// uncompressed size of an entry in both of its headers afterwards.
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

struct ZipEntry {
    std::string name;
    std::string data = {};
    std::optional<std::uint32_t> unix_mode = std::nullopt;  // st_mode bits, such as 0100644 or 0120777
    bool directory = false;
    bool deflate = false;
};

inline const std::string corona_template = "corona-material-preview-template.max";
inline const std::string vray_template = "vray-material-preview-template.max";
inline const std::string fstorm_template = "fstorm-material-preview-template.max";
inline const std::string d5_template = "d5-material-preview-template.max";
inline const std::string scene_hdr = "assets/室内11.exr";

inline void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive) throw std::runtime_error("zip_open failed");
    for (const auto& e : entries) {
        zip_int64_t index = -1;
        if (e.directory) {
            index = zip_dir_add(archive, e.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            zip_source_t* source = zip_source_buffer(archive, e.data.data(), e.data.size(), 0);
            if (!source) throw std::runtime_error("zip_source_buffer failed");
            index = zip_file_add(archive, e.name.c_str(), source, ZIP_FL_ENC_UTF_8);
            if (index < 0) zip_source_free(source);
            else zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                                          e.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
        }
        if (index < 0) throw std::runtime_error("adding " + e.name + " failed");
        if (e.unix_mode)
            zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                             *e.unix_mode << 16);
    }
    if (zip_close(archive) != 0) {
        zip_discard(archive);
        throw std::runtime_error("zip_close failed");
    }
}

inline std::string zip_bytes(const std::filesystem::path& scratch, const std::vector<ZipEntry>& entries) {
    const auto path = scratch / "archive-bytes.zip";
    write_zip(path, entries);
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(path);
    return bytes;
}

// Sets the uncompressed size of the entry named `name` in its local and central headers.
inline void patch_declared_size(const std::filesystem::path& path, const std::string& name, std::uint32_t size) {
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const auto u16 = [&](std::size_t at) {
        return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at]) |
                                        static_cast<unsigned char>(bytes[at + 1]) << 8);
    };
    const auto put32 = [&](std::size_t at) {
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((size >> (8 * i)) & 0xff);
    };
    int patched = 0;
    for (std::size_t at = 0; at + 46 <= bytes.size(); ++at) {
        if (bytes.compare(at, 4, "PK\x03\x04") == 0 && bytes.compare(at + 30, name.size(), name) == 0 &&
            u16(at + 26) == name.size()) {
            put32(at + 22);
            ++patched;
        } else if (bytes.compare(at, 4, "PK\x01\x02") == 0 && bytes.compare(at + 46, name.size(), name) == 0 &&
                   u16(at + 28) == name.size()) {
            put32(at + 24);
            ++patched;
        }
    }
    if (patched != 2) throw std::runtime_error("patch_declared_size: headers of " + name + " not found");
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The two base templates and the HDR, or all four templates and the HDR.
inline std::vector<ZipEntry> scene_entries(bool all_four, const std::string& tag = "") {
    std::vector<ZipEntry> entries = {{corona_template, "corona scene" + tag, 0100644},
                                     {vray_template, "vray scene" + tag, 0100644}};
    if (all_four) {
        entries.push_back({fstorm_template, "fstorm scene" + tag, 0100644});
        entries.push_back({d5_template, "d5 scene" + tag, 0100644});
    }
    entries.push_back({scene_hdr, "hdr pixels" + tag, 0100644});
    return entries;
}

}  // namespace vantorel::test
