#pragma once

// Every picture of a file's best video stream, decoded by FFmpeg alone (no code of the
// component's own), in presentation order: the reference that tests hold the decoder against.

#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

// `setup(codec)` runs before the codec opens (threads, buffers). `picture(frame, format, stream)`
// is called with each picture; returning false stops. False when the file or its codec does not
// open. The codec is freed before this returns; pictures the caller referenced outlive it.
template <typename Setup, typename Picture>
bool DecodePictures(const std::string& path, Setup setup, Picture picture) {
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) != 0) {
        return false;
    }
    avformat_find_stream_info(fmt, nullptr);
    const AVCodec* dec = nullptr;
    const int vs = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &dec, 0);
    AVCodecContext* ctx = vs >= 0 ? avcodec_alloc_context3(dec) : nullptr;
    if (!ctx || avcodec_parameters_to_context(ctx, fmt->streams[vs]->codecpar) < 0) {
        avcodec_free_context(&ctx);
        avformat_close_input(&fmt);
        return false;
    }
    setup(ctx);
    if (avcodec_open2(ctx, dec, nullptr) != 0) {
        avcodec_free_context(&ctx);
        avformat_close_input(&fmt);
        return false;
    }
    AVStream* stream = fmt->streams[vs];
    AVPacket* pkt = av_packet_alloc();
    AVFrame* f = av_frame_alloc();
    bool eof = false;
    bool more = true;
    while (more) {
        if (!eof) {
            if (av_read_frame(fmt, pkt) < 0) {
                eof = true;
                avcodec_send_packet(ctx, nullptr);
            } else {
                if (pkt->stream_index == vs) {
                    avcodec_send_packet(ctx, pkt);
                }
                av_packet_unref(pkt);
            }
        }
        int r = 0;
        while (more && (r = avcodec_receive_frame(ctx, f)) == 0) {
            more = picture(f, fmt, stream);
            av_frame_unref(f);
        }
        if (r == AVERROR_EOF || (eof && r != 0)) {
            break;
        }
    }
    av_frame_free(&f);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
    return true;
}
