/*
 * Loads the video module on the first call and answers each later call, from whichever thread,
 * with that same result; a load that ended in an error message is remembered and not tried again.
 */
#include "preview/files/video_library.hpp"

#include <mutex>

#include "preview/files/program_module.hpp"

namespace vantorel::preview {

std::expected<VideoLibrary*, std::string> video_library() {
    using VideoEntry = VideoLibrary& (*)();
    static std::once_flag once;
    static std::expected<VideoLibrary*, std::string> loaded = std::unexpected(std::string());
    std::call_once(once, [] {
        auto entry = load_program_module(video_library_module_name, video_library_entry_name);
        if (entry) loaded = &reinterpret_cast<VideoEntry>(*entry)();
        else loaded = std::unexpected(std::move(entry.error().text));
    });
    return loaded;
}

}  // namespace vantorel::preview
