#include "decoder/AudioDecoder.h"

#include "decoder/StreamTime.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace {
// Chunk length for audio codecs that name no frame size (raw PCM).
constexpr int kDefaultFrameSamples = 1024;
// Output: interleaved signed 16-bit stereo.
constexpr int kChannels = 2;
constexpr AVSampleFormat kOutputFormat = AV_SAMPLE_FMT_S16;
}  // namespace

bool AudioDecoder::Open(int sampleRate) {
    if (!OpenCodec() || !OpenResampler(sampleRate)) {
        Close();
        return false;
    }
    owner->OnAudioStreamOpened(kChannels, inputRate, av_get_bytes_per_sample(kOutputFormat),
                               bufferSize);
    return true;
}

bool AudioDecoder::OpenCodec() {
    AVFormatContext* demuxer = reader.Demuxer();
    const AVCodec* decoder = nullptr;
    streamIndex = av_find_best_stream(demuxer, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (streamIndex < 0) {
        return false;
    }
    const AVStream* stream = demuxer->streams[streamIndex];
    timeBase = stream->time_base;
    codec = avcodec_alloc_context3(decoder);
    if (!codec || avcodec_parameters_to_context(codec, stream->codecpar) < 0) {
        return false;
    }
    codec->pkt_timebase = stream->time_base;
    if (avcodec_open2(codec, decoder, nullptr) != 0) {
        return false;
    }
    inputRate = codec->sample_rate;
    inputChannels = codec->ch_layout.nb_channels;
    inputFormat = codec->sample_fmt;
    return inputRate > 0 && inputChannels > 0;
}

bool AudioDecoder::OpenResampler(int sampleRate) {
    outputRate = sampleRate > 0 ? sampleRate : inputRate;
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    AVChannelLayout input;
    av_channel_layout_default(&input, inputChannels);
    const int made = swr_alloc_set_opts2(&resampler, &stereo, kOutputFormat, outputRate, &input,
                                         codec->sample_fmt, inputRate, 0, nullptr);
    av_channel_layout_uninit(&input);
    if (made < 0 || !resampler || swr_init(resampler) != 0) {
        return false;
    }
    frame = av_frame_alloc();
    if (!frame) {
        return false;
    }
    // One chunk holds one nominal codec frame converted to the output rate. Codecs without a
    // nominal size get a fixed one; larger frames and resampler excess come out in further
    // chunks, so no chunk exceeds the buffer.
    const int nominal = codec->frame_size > 0 ? codec->frame_size : kDefaultFrameSamples;
    capacity = outputRate == inputRate
                   ? nominal
                   : static_cast<int>(av_rescale_rnd(nominal, outputRate, inputRate, AV_ROUND_UP));
    const int size = av_samples_get_buffer_size(nullptr, kChannels, capacity, kOutputFormat, 1);
    if (size <= 0) {
        return false;
    }
    buffer = static_cast<uint8_t*>(av_malloc(size));
    if (!buffer) {
        return false;
    }
    bufferSize = size;
    return true;
}

void AudioDecoder::Close() {
    av_freep(&buffer);
    av_frame_free(&frame);
    swr_free(&resampler);
    avcodec_free_context(&codec);
    streamIndex = -1;
    bufferSize = 0;
}

void AudioDecoder::Flush() {
    if (!codec) {
        return;
    }
    std::lock_guard<std::mutex> lock(audioLock);
    avcodec_flush_buffers(codec);
    // Samples the resampler still holds belong to the old position.
    swr_init(resampler);
    drained = false;
}

uint8_t* AudioDecoder::DecodeAudio(double* seconds, int* bytes) {
    if (!codec) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(audioLock);
    int samples = 0;
    double start = 0;
    if (!Convert(&samples, &start)) {
        return nullptr;
    }
    if (seconds) {
        *seconds = start;
    }
    if (bytes) {
        *bytes = av_samples_get_buffer_size(nullptr, kChannels, samples, kOutputFormat, 1);
    }
    nextChunkSeconds = start + static_cast<double>(samples) / outputRate;
    return buffer;
}

// Feeds queued packets to the codec until a frame comes out and converts it into the buffer.
// Also drains the codec and the resampler at the end of the file.
bool AudioDecoder::Convert(int* samples, double* start) {
    uint8_t* out[1] = {buffer};
    // Output that did not fit the last chunk (a frame longer than the nominal size, or the
    // excess of upsampling) comes out first, without new input.
    if (swr_get_out_samples(resampler, 0) >= capacity) {
        const uint8_t* none[64] = {};  // no input, but not the flush that ends a stream
        const int n = swr_convert(resampler, out, capacity, none, 0);
        if (n > 0) {
            *samples = n;
            *start = nextChunkSeconds;
            return true;
        }
    }
    for (;;) {
        const int r = avcodec_receive_frame(codec, frame);
        if (r == 0) {
            if (frame->ch_layout.nb_channels != inputChannels || frame->format != inputFormat ||
                frame->sample_rate != inputRate) {
                continue;  // the resampler was not made for this frame: reading it is unsafe
            }
            // The first sample out is one the resampler held from before this frame.
            const double delay =
                static_cast<double>(swr_get_delay(resampler, outputRate)) / outputRate;
            const int n =
                swr_convert(resampler, out, capacity,
                            const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
            if (n < 0) {
                return false;
            }
            if (n > 0) {
                *samples = n;
                *start = ToSeconds(frame->best_effort_timestamp, timeBase) - delay;
                return true;
            }
            continue;  // all of it went into the resampler's delay
        }
        if (r == AVERROR(EAGAIN)) {
            const bool atEnd = reader.AtEnd();  // before looking at the queue
            if (AVPacket* p = reader.Pop(reader.audio)) {
                avcodec_send_packet(codec, p);
                reader.Recycle(p);
                continue;
            }
            if (atEnd && !drained) {
                avcodec_send_packet(codec, nullptr);
                drained = true;
                continue;
            }
        } else if (r == AVERROR_EOF) {
            // The codec is drained at the end of the file: the resampler gives up its tail.
            const int n = swr_convert(resampler, out, capacity, nullptr, 0);
            if (n > 0) {
                *samples = n;
                *start = nextChunkSeconds;
                return true;
            }
        }
        reader.audio.wanted = true;
        return false;
    }
}
