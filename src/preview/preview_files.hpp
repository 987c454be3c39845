// What the preview code needs to know about a resource's file before it makes a preview.
#pragma once

#include <filesystem>

namespace vantorel::preview {

// True when the file's lower-cased extension is mp4, mov, avi, mkv, flv, wmv, m4v or webm.
bool is_video_file(const std::filesystem::path& path);

}  // namespace vantorel::preview
