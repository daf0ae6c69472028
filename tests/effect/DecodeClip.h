#pragma once

// Decodes a clip's video with FFmpeg, for tests that feed real frames to the effect path.

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <string>

#include "common/VelaAVFrameWrap.h"

namespace effect_test {

// Calls back with each frame of the clip's video, in the decoder's output order, and its time
// in milliseconds. A clip that cannot be opened or decoded is a test failure.
template <typename Callback>
void DecodeVideo(const std::string& path, Callback callback) {
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) != 0) {
        ADD_FAILURE() << "cannot open " << path;
        return;
    }
    const AVCodec* codec = nullptr;
    const int stream = avformat_find_stream_info(format, nullptr) < 0
                           ? -1
                           : av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    AVCodecContext* decoder = stream < 0 ? nullptr : avcodec_alloc_context3(codec);
    if (!decoder || avcodec_parameters_to_context(decoder, format->streams[stream]->codecpar) < 0 ||
        avcodec_open2(decoder, codec, nullptr) != 0) {
        ADD_FAILURE() << "no video to decode in " << path;
        avcodec_free_context(&decoder);
        avformat_close_input(&format);
        return;
    }
    const AVRational base = format->streams[stream]->time_base;
    AVPacket* packet = av_packet_alloc();
    auto drain = [&] {
        for (;;) {
            VelaAVFrameWrap frame(VelaAVFrameWrap::kBlankFrame);
            if (avcodec_receive_frame(decoder, frame.GetFrame()) < 0) {
                return;
            }
            const int64_t ts = frame.GetFrame()->best_effort_timestamp;
            callback(frame, ts * 1000 * base.num / base.den);
        }
    };
    while (av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == stream) {
            avcodec_send_packet(decoder, packet);
            drain();
        }
        av_packet_unref(packet);
    }
    avcodec_send_packet(decoder, nullptr);
    drain();
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    avformat_close_input(&format);
}

}  // namespace effect_test
