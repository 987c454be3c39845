// What the ComfyUI download tests ask of the files a download leaves: their bytes, their digest,
// what a folder holds and whether anything (a link included) is at a path.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/file_io.hpp"
#include "base/file_utils.hpp"

namespace vantorel::test {

inline std::string sha_of(const std::string& bytes) { return base::bytes_sha256_hex(bytes); }

inline std::string read_text(const std::filesystem::path& path) {
    auto bytes = base::read_file_bytes(path);
    return bytes ? *bytes : std::string("<unreadable>");
}

// The names in a folder, sorted.
inline std::vector<std::string> entries_of(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

inline bool exists_at(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

}  // namespace vantorel::test
