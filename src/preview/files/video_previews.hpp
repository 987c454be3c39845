// Cover frames of video files: one frame about a second into the video becomes the preview pair.
// Frames are decoded with FFmpeg's libraries (libavformat, libavcodec, libswscale, libavutil).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "preview/files/preview_images.hpp"
#include "preview/files/preview_paths.hpp"

namespace vantorel::preview {

// The video branch of `generate_local_preview_image`, in order: not an existing file
// "视频文件不存在或已被移动"; unreadable information "无法读取视频文件信息" (logged with the cause);
// more than 8 GiB "视频文件过大，已跳过封面生成"; a current chosen pair is answered as it is;
// otherwise one frame is decoded (at 1 s, else at 0), fitted to 1280 and 320 pixels and written
// by the fallback write ("写入视频封面失败", "写入视频封面缓存失败", logged with the cause,
// answered without it). Takes no decode lock.
std::expected<PreviewPathTexts, std::string> generate_video_preview(const std::filesystem::path& path,
                                                                    bool beside_file);

// One converted frame as the decoder hands it over: four bytes a pixel (B, G, R and an ignored
// byte), rows `stride` bytes apart; a negative stride marks a bottom-up frame.
struct VideoFrameBytes {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int64_t stride = 0;
    std::span<const std::uint8_t> bytes;
};

// The frame as an upright RGB picture. Messages: width or height 0 "视频画面尺寸无效"; a row
// shorter than width × 4 bytes "视频画面行长度不足"; fewer bytes than height × |stride|
// "视频画面数据不完整".
std::expected<RgbImage, std::string> copy_video_frame(const VideoFrameBytes& frame);

}  // namespace vantorel::preview
