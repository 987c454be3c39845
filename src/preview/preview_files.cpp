/*
 * Recognises videos by looking the lower-cased extension up in a fixed list; the entries have no
 * leading dot, and the decision uses the name, not the file's content.
 */
#include "preview/preview_files.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "base/file_utils.hpp"

namespace vantorel::preview {

bool is_video_file(const std::filesystem::path& path) {
    static constexpr std::array<std::string_view, 8> video_extensions{"mp4", "mov", "avi", "mkv",
                                                                      "flv", "wmv", "m4v", "webm"};
    const std::string extension = base::lowercase_extension(path);
    return std::ranges::find(video_extensions, extension) != video_extensions.end();
}

}  // namespace vantorel::preview
