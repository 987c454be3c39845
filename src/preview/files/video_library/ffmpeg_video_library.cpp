// The video module: the one place that calls FFmpeg. Built as vantorel_video.so and loaded at
// first use through preview/files/video_library.hpp.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libswscale/swscale.h>
}

#include "preview/files/video_library.hpp"

namespace vantorel::preview {

// How the decoding steps answer (the messages the front end knows from the frame reader):
//   format context allocation                        "初始化视频解码配置失败"   logged
//   avformat_open_input / avformat_find_stream_info  "打开视频文件失败"         logged
//   no decoder for the stream, or avcodec_open2      "创建视频解码器失败"       logged
//   frame, packet or converter allocation            "初始化视频输出格式失败"   logged
//   no video stream, or a pixel format swscale
//   cannot read                                      "设置视频输出格式失败"     logged
//   read, send or receive errors (not end of stream) "读取视频画面失败"         logged
//   a frame without pixel format                     "读取视频画面格式失败"     logged
//   a frame without size                             "读取视频画面尺寸失败"     logged
//   more than 64,000,000 pixels                      "视频画面过大，无法生成封面"
//   the conversion to BGR0 failing                   "读取视频画面缓冲失败"     logged
//   no frame at 1 s nor at 0                         "没有读到可用的视频画面"
// "锁定视频画面缓冲失败" belongs to a buffer lock FFmpeg does not have; the text is kept so that
// the set of answers stays the same. Logged lines are "[preview] " + message + "：" + the
// av_strerror text.

namespace {

constexpr std::uint64_t max_video_frame_pixels = 64'000'000;
// What a header reading may read at most: bytes to recognise the container and find its streams,
// and media time (microseconds) to learn their parameters. They are the ceilings the cover reader
// opens files with (FFmpeg's defaults), so a file it would open is never judged unreadable here;
// the reading stops as soon as every stream is known, mostly after a few packets.
constexpr std::int64_t header_probe_bytes = 5'000'000;
constexpr std::int64_t header_analyze_time = 5 * AV_TIME_BASE;
// The containers of mp4, mov, m4v, mkv, webm, avi, flv and wmv files, and the MPEG streams that
// are often saved under those names.
constexpr const char* video_demuxers = "mov,matroska,avi,flv,live_flv,asf,mpegts,mpeg";
[[maybe_unused]] constexpr std::string_view buffer_lock_failed = "锁定视频画面缓冲失败";

std::string av_error_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(code, text, sizeof text) < 0) return fmt::format("FFmpeg error {}", code);
    return text;
}

void log_preview(std::string_view message, std::string_view cause) {
    fmt::print(stderr, "[preview] {}：{}\n", message, cause);
}

std::unexpected<std::string> fail_logged(std::string_view message, int code) {
    log_preview(message, av_error_text(code));
    return std::unexpected(std::string(message));
}

// FFmpeg's own diagnostics are not single tagged lines; the branch logs its failures itself.
void quiet_ffmpeg_log() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// The objects of one decoding; all freed when the call returns.
struct VideoReader {
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    int stream = -1;
    std::string url;  // the one file the demuxer may open

    VideoReader() = default;
    VideoReader(const VideoReader&) = delete;
    VideoReader& operator=(const VideoReader&) = delete;
    ~VideoReader() {
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&codec);
        avformat_close_input(&format);
    }
};

struct SwsFree {
    void operator()(SwsContext* context) const { sws_freeContext(context); }
};

// Every file the demuxer opens goes through here: only the video file itself is opened, so that a
// playlist, a concat list or a reference movie never makes it read other files or URLs.
int open_only_the_video(AVFormatContext* format, AVIOContext** io, const char* url, int flags,
                        AVDictionary** options) {
    const auto* own = static_cast<const std::string*>(format->opaque);
    if (!own || !url || *own != url) return AVERROR(EPERM);
    return avio_open2(io, url, flags, &format->interrupt_callback, options);
}

// A step of the opening that failed: the message the cover reader answers and FFmpeg's code.
struct StepFailure {
    std::string_view message;
    int code = 0;
};

// The interrupt callback of a header reading: ends it once its deadline has passed.
int past_deadline(void* opaque) {
    const auto* deadline = static_cast<const std::chrono::steady_clock::time_point*>(opaque);
    return std::chrono::steady_clock::now() >= *deadline ? 1 : 0;
}

// The container opened and its stream information read. With a deadline (a header reading) at
// most `header_probe_bytes` and `header_analyze_time` of media are read, and FFmpeg stops reading
// once the deadline has passed.
std::expected<void, StepFailure> open_container(VideoReader& reader, const std::filesystem::path& path,
                                                std::chrono::steady_clock::time_point* deadline) {
    reader.format = avformat_alloc_context();
    if (!reader.format) return std::unexpected(StepFailure{"初始化视频解码配置失败", AVERROR(ENOMEM)});
    // Local files only; the "file:" prefix keeps a colon in the name from naming a protocol.
    reader.url = "file:" + path.string();
    reader.format->opaque = &reader.url;
    reader.format->io_open = open_only_the_video;
    if (deadline) {
        reader.format->interrupt_callback.callback = past_deadline;
        reader.format->interrupt_callback.opaque = deadline;
    }
    // List demuxers (concat, playlists) open the files they name through contexts of their own,
    // past the guard above: only the containers of the video extensions are probed.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", video_demuxers, 0);
    if (deadline) {
        av_dict_set_int(&options, "probesize", header_probe_bytes, 0);
        av_dict_set_int(&options, "analyzeduration", header_analyze_time, 0);
    }
    int result = avformat_open_input(&reader.format, reader.url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (result < 0) return std::unexpected(StepFailure{"打开视频文件失败", result});  // the context is freed by FFmpeg
    result = avformat_find_stream_info(reader.format, nullptr);
    if (result < 0) return std::unexpected(StepFailure{"打开视频文件失败", result});
    return {};
}

// The first video stream, or -1.
int first_video_stream(const AVFormatContext& format) {
    for (unsigned i = 0; i < format.nb_streams; ++i)
        if (format.streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) return static_cast<int>(i);
    return -1;
}

std::expected<void, std::string> open_video(VideoReader& reader, const std::filesystem::path& path) {
    if (auto opened = open_container(reader, path, nullptr); !opened)
        return fail_logged(opened.error().message, opened.error().code);
    reader.stream = first_video_stream(*reader.format);
    if (reader.stream < 0) return fail_logged("设置视频输出格式失败", AVERROR_STREAM_NOT_FOUND);
    const AVCodecParameters* parameters = reader.format->streams[reader.stream]->codecpar;
    const AVCodec* decoder = avcodec_find_decoder(parameters->codec_id);
    if (!decoder) return fail_logged("创建视频解码器失败", AVERROR_DECODER_NOT_FOUND);
    reader.codec = avcodec_alloc_context3(decoder);
    if (!reader.codec) return fail_logged("创建视频解码器失败", AVERROR(ENOMEM));
    int result = avcodec_parameters_to_context(reader.codec, parameters);
    if (result < 0) return fail_logged("创建视频解码器失败", result);
    // One frame is wanted: frame threading would hold it back behind a queue of packets.
    reader.codec->thread_type = FF_THREAD_SLICE;
    result = avcodec_open2(reader.codec, decoder, nullptr);
    if (result < 0) return fail_logged("创建视频解码器失败", result);
    reader.frame = av_frame_alloc();
    reader.packet = av_packet_alloc();
    if (!reader.frame || !reader.packet) return fail_logged("初始化视频输出格式失败", AVERROR(ENOMEM));
    return {};
}

// Moves to `seconds` (the key frame at or before it) and drops what the decoder holds.
bool seek_video(VideoReader& reader, std::int64_t seconds) {
    const AVRational time_base = reader.format->streams[reader.stream]->time_base;
    const std::int64_t target = av_rescale_q(seconds * AV_TIME_BASE, AV_TIME_BASE_Q, time_base);
    const bool moved = av_seek_frame(reader.format, reader.stream, target, AVSEEK_FLAG_BACKWARD) >= 0;
    avcodec_flush_buffers(reader.codec);
    return moved;
}

// The decoded frame in `reader.frame` as B, G, R, 0 bytes.
std::expected<VideoFrame, std::string> convert_frame(const AVFrame& frame) {
    if (frame.format < 0) return fail_logged("读取视频画面格式失败", AVERROR_INVALIDDATA);
    if (frame.width <= 0 || frame.height <= 0) return fail_logged("读取视频画面尺寸失败", AVERROR_INVALIDDATA);
    const auto width = static_cast<std::uint32_t>(frame.width);
    const auto height = static_cast<std::uint32_t>(frame.height);
    if (static_cast<std::uint64_t>(width) * height > max_video_frame_pixels)
        return std::unexpected(std::string("视频画面过大，无法生成封面"));
    const auto format = static_cast<AVPixelFormat>(frame.format);
    if (!sws_isSupportedInput(format)) return fail_logged("设置视频输出格式失败", AVERROR(EINVAL));
    const std::unique_ptr<SwsContext, SwsFree> converter(sws_getContext(
        frame.width, frame.height, format, frame.width, frame.height, AV_PIX_FMT_BGR0, SWS_POINT, nullptr, nullptr,
        nullptr));
    if (!converter) return fail_logged("初始化视频输出格式失败", AVERROR(ENOMEM));

    const std::int64_t stride = static_cast<std::int64_t>(width) * 4;
    VideoFrame converted{width, height, stride, std::vector<std::uint8_t>(static_cast<std::size_t>(stride) * height)};
    std::uint8_t* planes[4] = {converted.bytes.data(), nullptr, nullptr, nullptr};
    int strides[4] = {static_cast<int>(stride), 0, 0, 0};
    const int rows = sws_scale(converter.get(), frame.data, frame.linesize, 0, frame.height, planes, strides);
    if (rows != frame.height) return fail_logged("读取视频画面缓冲失败", rows < 0 ? rows : AVERROR_EXTERNAL);
    return converted;
}

// One frame of the first video stream from the reader's current position: a picture, no frame
// (end of stream before any frame), or a message.
std::expected<std::optional<VideoFrame>, std::string> read_video_frame(VideoReader& reader) {
    bool draining = false;
    for (;;) {
        int received = avcodec_receive_frame(reader.codec, reader.frame);
        if (received == 0) {
            auto picture = convert_frame(*reader.frame);
            av_frame_unref(reader.frame);
            if (!picture) return std::unexpected(picture.error());
            return std::optional<VideoFrame>(std::move(*picture));
        }
        if (received == AVERROR_EOF) return std::optional<VideoFrame>();
        if (received != AVERROR(EAGAIN)) return fail_logged("读取视频画面失败", received);
        if (draining) return std::optional<VideoFrame>();

        const int read = av_read_frame(reader.format, reader.packet);
        if (read == AVERROR_EOF) {
            draining = true;
            const int sent = avcodec_send_packet(reader.codec, nullptr);
            if (sent < 0 && sent != AVERROR_EOF) return fail_logged("读取视频画面失败", sent);
            continue;
        }
        if (read < 0) return fail_logged("读取视频画面失败", read);
        if (reader.packet->stream_index != reader.stream) {
            av_packet_unref(reader.packet);
            continue;
        }
        const int sent = avcodec_send_packet(reader.codec, reader.packet);
        av_packet_unref(reader.packet);
        if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_EOF) return fail_logged("读取视频画面失败", sent);
    }
}

class FfmpegVideoLibrary final : public VideoLibrary {
public:
    std::expected<VideoFrame, std::string> decode_cover_frame(const std::filesystem::path& path) override;
    VideoHeaderCheck check_video_header(const std::filesystem::path& path, std::chrono::milliseconds limit) override;
};

VideoHeaderCheck FfmpegVideoLibrary::check_video_header(const std::filesystem::path& path,
                                                        std::chrono::milliseconds limit) {
    quiet_ffmpeg_log();
    auto deadline = std::chrono::steady_clock::now() + limit;
    VideoReader reader;
    if (auto opened = open_container(reader, path, &deadline); !opened) {
        // Reading that the deadline ended says nothing about the file.
        if (opened.error().code == AVERROR_EXIT || std::chrono::steady_clock::now() >= deadline)
            return {VideoHeaderCheck::Outcome::timed_out, {}};
        return {VideoHeaderCheck::Outcome::undecodable, av_error_text(opened.error().code)};
    }
    const int stream = first_video_stream(*reader.format);
    if (stream < 0) return {VideoHeaderCheck::Outcome::undecodable, "没有视频流"};
    if (!avcodec_find_decoder(reader.format->streams[stream]->codecpar->codec_id))
        return {VideoHeaderCheck::Outcome::undecodable, "没有可用的视频解码器"};
    return {};
}

std::expected<VideoFrame, std::string> FfmpegVideoLibrary::decode_cover_frame(const std::filesystem::path& path) {
    quiet_ffmpeg_log();
    VideoReader reader;
    if (auto opened = open_video(reader, path); !opened) return std::unexpected(opened.error());
    std::optional<VideoFrame> frame;
    if (seek_video(reader, 1)) {
        auto first = read_video_frame(reader);
        if (!first) return std::unexpected(first.error());
        frame = std::move(*first);
    }
    if (!frame) {
        // A failure of this seek leaves the reader where it was; the read below still answers.
        (void)seek_video(reader, 0);
        auto second = read_video_frame(reader);
        if (!second) return std::unexpected(second.error());
        frame = std::move(*second);
    }
    if (!frame) return std::unexpected(std::string("没有读到可用的视频画面"));
    return std::move(*frame);
}

}  // namespace

}  // namespace vantorel::preview

extern "C" __attribute__((visibility("default"))) vantorel::preview::VideoLibrary& vantorel_video_library() {
    static vantorel::preview::FfmpegVideoLibrary library;
    return library;
}
