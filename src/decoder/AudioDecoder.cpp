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

bool AudioDecoder::Open(int sampleRate, int videoStream) {
    if (!OpenCodec(videoStream) || !OpenResampler(sampleRate)) {
        Close();
        return false;
    }
    owner->OnAudioStreamOpened(kChannels, streamRate, av_get_bytes_per_sample(kOutputFormat),
                               bufferSize);
    return true;
}

namespace {

// A stream the decoder can take: audio, with a decoder, a rate and channels.
bool Decodable(const AVStream* st) {
    const AVCodecParameters* par = st->codecpar;
    return par->codec_type == AVMEDIA_TYPE_AUDIO && par->sample_rate > 0 &&
           par->ch_layout.nb_channels > 0 && avcodec_find_decoder(par->codec_id);
}

// The stream marked default (the one a player plays), else the library's best one, in the
// program of the video stream when there is one.
int ChooseStream(AVFormatContext* demuxer, int videoStream, const AVCodec** decoder) {
    const AVProgram* program =
        videoStream >= 0 ? av_find_program_from_stream(demuxer, nullptr, videoStream) : nullptr;
    const unsigned count = program ? program->nb_stream_indexes : demuxer->nb_streams;
    for (unsigned i = 0; i < count; ++i) {
        const unsigned index = program ? program->stream_index[i] : i;
        const AVStream* st = demuxer->streams[index];
        if ((st->disposition & AV_DISPOSITION_DEFAULT) && Decodable(st)) {
            *decoder = avcodec_find_decoder(st->codecpar->codec_id);
            return static_cast<int>(index);
        }
    }
    return av_find_best_stream(demuxer, AVMEDIA_TYPE_AUDIO, -1, videoStream, decoder, 0);
}

}  // namespace

bool AudioDecoder::OpenCodec(int videoStream) {
    AVFormatContext* demuxer = reader.Demuxer();
    const AVCodec* decoder = nullptr;
    streamIndex = ChooseStream(demuxer, videoStream, &decoder);
    if (streamIndex < 0 || !decoder) {
        streamIndex = -1;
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
    streamRate = codec->sample_rate;
    decodedEnd = NAN;
    statedEnd = HUGE_VAL;
    const double fileStart =
        demuxer->start_time != AV_NOPTS_VALUE
            ? static_cast<double>(demuxer->start_time) / AV_TIME_BASE + reader.TimeShift()
            : 0.0;
    const int64_t streamStart = reader.StartTime(streamIndex);
    const double start =
        streamStart != AV_NOPTS_VALUE ? ToSeconds(streamStart, timeBase) : fileStart;
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
        statedEnd = start + ToSeconds(stream->duration, timeBase);
    } else if (demuxer->duration != AV_NOPTS_VALUE && demuxer->duration > 0) {
        statedEnd = fileStart + static_cast<double>(demuxer->duration) / AV_TIME_BASE;
    }
    description.audioStream = streamIndex;
    description.audioCodec = decoder->id;
    description.audioCodecName = decoder->name;
    description.sampleRate = codec->sample_rate;
    description.channels = codec->ch_layout.nb_channels;
    char layout[128] = {};
    av_channel_layout_describe(&codec->ch_layout, layout, sizeof layout);
    description.channelLayout = layout;
    const char* format = av_get_sample_fmt_name(codec->sample_fmt);
    description.sampleFormat = format ? format : "";
    return codec->sample_rate > 0 && codec->ch_layout.nb_channels > 0;
}

bool AudioDecoder::MakeResampler(const AVChannelLayout& layout, int format, int rate) {
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    // The stream's own layout mixes its channels down; a layout that names no channels (only
    // a count) gets the usual one for that count.
    AVChannelLayout input{};
    if (layout.order == AV_CHANNEL_ORDER_UNSPEC || av_channel_layout_check(&layout) == 0) {
        av_channel_layout_default(&input, layout.nb_channels);
    } else if (av_channel_layout_copy(&input, &layout) < 0) {
        return false;
    }
    SwrContext* made = nullptr;
    const int r = swr_alloc_set_opts2(&made, &stereo, kOutputFormat, outputRate, &input,
                                      static_cast<AVSampleFormat>(format), rate, 0, nullptr);
    av_channel_layout_uninit(&input);
    if (r < 0 || !made || swr_init(made) != 0) {
        swr_free(&made);
        return false;  // the resampler before stays
    }
    swr_free(&resampler);
    resampler = made;
    av_channel_layout_uninit(&inputLayout);
    av_channel_layout_copy(&inputLayout, &layout);
    inputFormat = format;
    inputRate = rate;
    return true;
}

bool AudioDecoder::OpenResampler(int sampleRate) {
    outputRate = sampleRate > 0 ? sampleRate : streamRate;
    if (!MakeResampler(codec->ch_layout, codec->sample_fmt, codec->sample_rate)) {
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
    capacity = outputRate == streamRate
                   ? nominal
                   : static_cast<int>(av_rescale_rnd(nominal, outputRate, streamRate, AV_ROUND_UP));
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

void AudioDecoder::Describe(StreamInfo* info) const {
    info->audioStream = description.audioStream;
    info->audioCodec = description.audioCodec;
    info->audioCodecName = description.audioCodecName;
    info->sampleRate = description.sampleRate;
    info->channels = description.channels;
    info->channelLayout = description.channelLayout;
    info->sampleFormat = description.sampleFormat;
}

void AudioDecoder::Close() {
    av_freep(&buffer);
    av_frame_free(&frame);
    swr_free(&resampler);
    avcodec_free_context(&codec);
    av_channel_layout_uninit(&inputLayout);
    streamIndex = -1;
    bufferSize = 0;
    statedEnd = -HUGE_VAL;
    decodedEnd = -HUGE_VAL;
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
    decodedSinceFlush = false;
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
    decodedSinceFlush = true;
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
            if (av_channel_layout_compare(&frame->ch_layout, &inputLayout) != 0 ||
                frame->format != inputFormat || frame->sample_rate != inputRate) {
                // The stream changed its layout, format or rate: a resampler for the new
                // input (what the old one held back is lost).
                if (frame->ch_layout.nb_channels <= 0 || frame->sample_rate <= 0 ||
                    !MakeResampler(frame->ch_layout, frame->format, frame->sample_rate)) {
                    continue;  // no resampler for this frame: reading it would be unsafe
                }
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
                // Sound without a time stamp follows on from the chunk before it.
                *start = frame->best_effort_timestamp != AV_NOPTS_VALUE
                             ? ToSeconds(frame->best_effort_timestamp, timeBase) - delay
                             : nextChunkSeconds;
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
            if (decodedSinceFlush) {
                decodedEnd = nextChunkSeconds;  // the last chunk's end is the sound's
            }
        }
        reader.audio.wanted = true;
        return false;
    }
}
