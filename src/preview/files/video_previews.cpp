/*
 * Turns a video file into its preview pair. The file is checked first, and a pair that is still
 * current is answered without decoding; otherwise one frame travels from the video module through
 * copy_video_frame and two resizes to the fallback write. The first step that fails ends the work
 * with its message, while system and loader causes go to stderr only.
 */
#include "preview/files/video_previews.hpp"

#include <cstdio>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "preview/files/preview_files.hpp"
#include "preview/files/video_library.hpp"

namespace vantorel::preview {

namespace {

// 8 × 1024³ bytes. The test against it uses >, so a file of exactly this size is still accepted.
constexpr std::uintmax_t max_video_file_bytes = 8'589'934'592;

void log_preview(std::string_view message, std::string_view cause) {
    fmt::print(stderr, "[preview] {}：{}\n", message, cause);
}

// The cover frame of the file as an RGB picture. The decoding itself runs in the video module;
// a module that does not load fails as the first decoding step does.
std::expected<RgbImage, std::string> decode_cover_frame(const std::filesystem::path& path) {
    auto videos = video_library();
    if (!videos) {
        log_preview("初始化视频解码配置失败", videos.error());
        return std::unexpected(std::string("初始化视频解码配置失败"));
    }
    auto frame = (*videos)->decode_cover_frame(path);
    if (!frame) return std::unexpected(frame.error());
    // The span handed over only views frame->bytes. That is enough because the pixels are copied
    // before `frame` goes out of scope.
    return copy_video_frame({frame->width, frame->height, frame->stride, frame->bytes});
}

}  // namespace

std::expected<RgbImage, std::string> copy_video_frame(const VideoFrameBytes& frame) {
    if (frame.width == 0 || frame.height == 0) return std::unexpected(std::string("视频画面尺寸无效"));
    // Widened before multiplying: a width of 1,073,741,824 times 4 would wrap to 0 in 32 bits and
    // let the row check below pass.
    const std::uint64_t row_bytes = static_cast<std::uint64_t>(frame.width) * 4;
    const std::uint64_t stride = frame.stride < 0 ? static_cast<std::uint64_t>(-frame.stride)
                                                   : static_cast<std::uint64_t>(frame.stride);
    if (stride < row_bytes) return std::unexpected(std::string("视频画面行长度不足"));
    // The last row must have its full stride too, padding included: 2 × 2 pixels with stride 12
    // need 24 bytes, although the loop reads only 20 bytes deep.
    if (frame.bytes.size() < stride * frame.height) return std::unexpected(std::string("视频画面数据不完整"));
    RgbImage picture{{frame.width, frame.height},
                     std::vector<std::uint8_t>(static_cast<std::size_t>(frame.width) * frame.height * 3)};
    std::uint8_t* out = picture.pixels.data();
    for (std::uint32_t u = 0; u < frame.height; ++u) {
        // Bottom-up frames are turned over here. With height 3 and stride -8, output row 0 is read
        // from row 2 at byte 16, and output row 2 from byte 0.
        const std::uint32_t row = frame.stride < 0 ? frame.height - 1 - u : u;
        const std::uint8_t* in = frame.bytes.data() + row * stride;
        for (std::uint32_t x = 0; x < frame.width; ++x, in += 4) {
            *out++ = in[2];
            *out++ = in[1];
            *out++ = in[0];
        }
    }
    return picture;
}

std::expected<PreviewPathTexts, std::string> generate_video_preview(const std::filesystem::path& path,
                                                                    bool beside_file) {
    const auto exists = is_existing_file(path);
    if (!exists) {
        log_preview("无法读取视频文件信息", exists.error().message());
        return std::unexpected(std::string("无法读取视频文件信息"));
    }
    if (!*exists) return std::unexpected(std::string("视频文件不存在或已被移动"));
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(path, ec);
    if (ec) {
        log_preview("无法读取视频文件信息", ec.message());
        return std::unexpected(std::string("无法读取视频文件信息"));
    }
    if (bytes > max_video_file_bytes) return std::unexpected(std::string("视频文件过大，已跳过封面生成"));

    const PreviewPathPair cache = video_preview_paths(path);
    const PreviewPathPair chosen = choose_preview_output_paths(path, cache, beside_file);
    if (preview_pair_up_to_date(path, chosen)) return preview_path_texts(chosen);

    auto frame = decode_cover_frame(path);
    if (!frame) return std::unexpected(frame.error());
    auto preview = resize_to_fit(*frame, preview_edge);
    if (!preview) return std::unexpected(preview.error());
    // Scaled from the finished preview, not from the full frame, so the second pass has fewer
    // pixels to read.
    auto thumbnail = resize_to_fit(*preview, thumbnail_edge);
    if (!thumbnail) return std::unexpected(thumbnail.error());

    auto written = write_preview_pair_with_fallback(chosen, cache, *thumbnail, *preview, "写入视频封面失败",
                                                    "写入视频封面缓存失败");
    if (!written) {
        log_preview(written.error().message, written.error().cause);
        return std::unexpected(written.error().message);
    }
    // The paths come from `written`, not `chosen`, because the write may have fallen back to the
    // cache pair.
    return preview_path_texts(*written);
}

}  // namespace vantorel::preview
