// Cover frames of video files through FFmpeg's libraries (libavformat, libavcodec, libswscale,
// libavutil).
//
// FFmpeg brings about a hundred shared libraries with it (its codecs and theirs), so it lives in a
// module of its own, vantorel_video.so, loaded the first time a video is read.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::preview {

// One decoded frame: four bytes a pixel (B, G, R and an ignored byte), rows `stride` bytes apart.
struct VideoFrame {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int64_t stride = 0;
    std::vector<std::uint8_t> bytes;
};

// What reading a video file's header found.
struct VideoHeaderCheck {
    enum class Outcome { readable, undecodable, timed_out };
    Outcome outcome = Outcome::readable;
    // For an undecodable file: FFmpeg's words (av_strerror), or why no video stream can be read.
    std::string cause;
};

class VideoLibrary {
public:
    virtual ~VideoLibrary() = default;
    // The first frame of the first video stream about a second into the file, else from its start;
    // the messages of the decoding steps (listed in video_library/ffmpeg_video_library.cpp), logged
    // where the list says so.
    virtual std::expected<VideoFrame, std::string> decode_cover_frame(const std::filesystem::path& path) = 0;
    // The container opened as the cover reader opens it and its stream information read, no frame
    // decoded: at most 5 MB and 5 s of media are read, and the reading is ended once `limit` has
    // passed. Readable when it holds a video stream this FFmpeg has a decoder for.
    virtual VideoHeaderCheck check_video_header(const std::filesystem::path& path,
                                                std::chrono::milliseconds limit) = 0;
};

// The module's name; it is looked for beside the running program, then along the program's
// library search path.
inline constexpr std::string_view video_library_module_name = "vantorel_video.so";
// The one symbol the module exports: `VideoLibrary& vantorel_video_library()`.
inline constexpr std::string_view video_library_entry_name = "vantorel_video_library";

// The module, loaded on first use and kept until the process ends; the loader's message when it
// cannot be loaded.
std::expected<VideoLibrary*, std::string> video_library();

}  // namespace vantorel::preview
