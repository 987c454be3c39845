// Whether a dropped file can be read as what its name says, before it is imported: the headers of
// pictures and HDR/EXR files are opened by their decoder (a PNG file must also reach its end
// chunk), a video's container and streams by FFmpeg within a time limit, a .blend file must start
// with Blender's signature and no file may be empty.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::preview {

// How long FFmpeg may read a video's header; a file it has not read by then passes unjudged.
inline constexpr std::chrono::milliseconds video_header_time_limit{5000};

// The reason a file is damaged or unrecognised, in the user's words ("文件已损坏或无法识别：
// {name}（{cause}）"), or none when it reads. A file that cannot be read at all is left to the
// callers' own path checks (none).
std::optional<std::string> damaged_file_issue(const std::filesystem::path& path);
// Whether an import issue is one of `damaged_file_issue`.
bool is_damaged_file_issue(std::string_view issue);

}  // namespace vantorel::preview
