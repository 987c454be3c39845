/*
 * Classifies paths for the preview code: one test goes by the extension alone, the other asks the
 * file system.
 */
#include "preview/files/preview_files.hpp"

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

std::expected<bool, std::error_code> is_existing_file(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    // A missing path, or one that leads through something other than a directory, counts as false;
    // other failures, such as denied permission, are returned as the error.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        return std::unexpected(ec);
    return std::filesystem::is_regular_file(status);
}

}  // namespace vantorel::preview
