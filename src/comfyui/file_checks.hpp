// Existence tests that answer false instead of failing (an unreadable path counts as missing).
#pragma once

#include <filesystem>
#include <system_error>

namespace vantorel::comfyui {

// A regular file, links followed.
inline bool regular_file_at(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// A folder, links followed.
inline bool folder_at(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

}  // namespace vantorel::comfyui
