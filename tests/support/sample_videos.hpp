// Small video files made with FFmpeg's libraries: a Motion-JPEG movie of solid-colour frames and a
// Matroska file that holds sound only. Tests that use them link FFmpeg's libraries.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
}

namespace vantorel::test {

using MovieColour = std::array<std::uint8_t, 3>;

namespace detail {

// One file being written: its muxer, its one stream and the stream's encoder.
struct Output {
    AVFormatContext* format = nullptr;
    AVStream* stream = nullptr;
    const AVCodec* encoder = nullptr;
    AVCodecContext* codec = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
};

// The output of `muxer` for the file with one stream and an encoder context for `codec_id`.
inline void new_output(const std::filesystem::path& file, const char* muxer, AVCodecID codec_id, Output& out) {
    ASSERT_GE(avformat_alloc_output_context2(&out.format, nullptr, muxer, file.c_str()), 0);
    out.encoder = avcodec_find_encoder(codec_id);
    ASSERT_NE(out.encoder, nullptr);
    out.stream = avformat_new_stream(out.format, nullptr);
    out.codec = avcodec_alloc_context3(out.encoder);
    ASSERT_NE(out.codec, nullptr);
    out.frame = av_frame_alloc();
    out.packet = av_packet_alloc();
}

// The encoder opened with the settings made, the file opened and its header written.
inline void start_file(const std::filesystem::path& file, Output& out) {
    ASSERT_GE(avcodec_open2(out.codec, out.encoder, nullptr), 0);
    ASSERT_GE(avcodec_parameters_from_context(out.stream->codecpar, out.codec), 0);
    out.stream->time_base = out.codec->time_base;
    ASSERT_GE(avio_open(&out.format->pb, file.c_str(), AVIO_FLAG_WRITE), 0);
    ASSERT_GE(avformat_write_header(out.format, nullptr), 0);
}

// Writes what the encoder holds; packets in the encoder's time base.
inline void drain_encoder(Output& out) {
    while (avcodec_receive_packet(out.codec, out.packet) == 0) {
        av_packet_rescale_ts(out.packet, out.codec->time_base, out.stream->time_base);
        out.packet->stream_index = out.stream->index;
        ASSERT_GE(av_interleaved_write_frame(out.format, out.packet), 0);
    }
}

// The frame encoded and written.
inline void write_frame(Output& out) {
    ASSERT_GE(avcodec_send_frame(out.codec, out.frame), 0);
    drain_encoder(out);
}

// The encoder drained, the trailer written and everything freed.
inline void finish_file(Output& out) {
    ASSERT_GE(avcodec_send_frame(out.codec, nullptr), 0);
    drain_encoder(out);
    ASSERT_GE(av_write_trailer(out.format), 0);
    av_packet_free(&out.packet);
    av_frame_free(&out.frame);
    avcodec_free_context(&out.codec);
    avio_closep(&out.format->pb);
    avformat_free_context(out.format);
}

}  // namespace detail

// A Motion-JPEG movie in a QuickTime container (every frame a key frame; the index at the end of
// the file) of `frames` frames at 25 per second, frame i filled with colour(i).
inline void write_movie(const std::filesystem::path& file, int width, int height, int frames,
                        const std::function<MovieColour(int)>& colour) {
    detail::Output out;
    ASSERT_NO_FATAL_FAILURE(detail::new_output(file, "mov", AV_CODEC_ID_MJPEG, out));
    out.codec->width = width;
    out.codec->height = height;
    out.codec->pix_fmt = AV_PIX_FMT_YUVJ420P;
    out.codec->time_base = {1, 25};
    out.codec->framerate = {25, 1};
    if (out.format->oformat->flags & AVFMT_GLOBALHEADER) out.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    ASSERT_NO_FATAL_FAILURE(detail::start_file(file, out));

    AVFrame* frame = out.frame;
    frame->format = out.codec->pix_fmt;
    frame->width = width;
    frame->height = height;
    ASSERT_GE(av_frame_get_buffer(frame, 0), 0);
    for (int i = 0; i < frames; ++i) {
        ASSERT_GE(av_frame_make_writable(frame), 0);
        const MovieColour c = colour(i);
        const double y = 0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2];
        const double u = 128 - 0.168736 * c[0] - 0.331264 * c[1] + 0.5 * c[2];
        const double v = 128 + 0.5 * c[0] - 0.418688 * c[1] - 0.081312 * c[2];
        for (int row = 0; row < height; ++row)
            std::fill_n(frame->data[0] + static_cast<std::ptrdiff_t>(row) * frame->linesize[0], width,
                        static_cast<std::uint8_t>(y + 0.5));
        for (int row = 0; row < (height + 1) / 2; ++row) {
            std::fill_n(frame->data[1] + static_cast<std::ptrdiff_t>(row) * frame->linesize[1], (width + 1) / 2,
                        static_cast<std::uint8_t>(u + 0.5));
            std::fill_n(frame->data[2] + static_cast<std::ptrdiff_t>(row) * frame->linesize[2], (width + 1) / 2,
                        static_cast<std::uint8_t>(v + 0.5));
        }
        frame->pts = i;
        ASSERT_NO_FATAL_FAILURE(detail::write_frame(out));
    }
    detail::finish_file(out);
}

// A Matroska file with half a second of silent 16-bit mono sound and no picture.
inline void write_sound_only_movie(const std::filesystem::path& file) {
    detail::Output out;
    ASSERT_NO_FATAL_FAILURE(detail::new_output(file, "matroska", AV_CODEC_ID_PCM_S16LE, out));
    const AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    out.codec->sample_fmt = AV_SAMPLE_FMT_S16;
    out.codec->sample_rate = 8000;
    out.codec->time_base = {1, 8000};
    ASSERT_GE(av_channel_layout_copy(&out.codec->ch_layout, &mono), 0);
    ASSERT_NO_FATAL_FAILURE(detail::start_file(file, out));

    AVFrame* frame = out.frame;
    frame->format = out.codec->sample_fmt;
    frame->sample_rate = out.codec->sample_rate;
    frame->nb_samples = 800;
    ASSERT_GE(av_channel_layout_copy(&frame->ch_layout, &mono), 0);
    ASSERT_GE(av_frame_get_buffer(frame, 0), 0);
    for (int i = 0; i < 5; ++i) {
        ASSERT_GE(av_frame_make_writable(frame), 0);
        std::fill_n(frame->data[0], static_cast<std::size_t>(frame->nb_samples) * 2, std::uint8_t{0});
        frame->pts = static_cast<std::int64_t>(i) * frame->nb_samples;
        ASSERT_NO_FATAL_FAILURE(detail::write_frame(out));
    }
    detail::finish_file(out);
}

}  // namespace vantorel::test
