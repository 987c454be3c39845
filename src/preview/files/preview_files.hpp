// What the preview code needs to know about a resource's file before it makes a preview.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

namespace vantorel::preview {

// True when the file's lower-cased extension is mp4, mov, avi, mkv, flv, wmv, m4v or webm.
bool is_video_file(const std::filesystem::path& path);

// Whether the path names an existing regular file (links followed): false for a missing path, a
// path through a non-folder, or anything that is not a file; the error when its information
// cannot be read.
std::expected<bool, std::error_code> is_existing_file(const std::filesystem::path& path);

}  // namespace vantorel::preview
