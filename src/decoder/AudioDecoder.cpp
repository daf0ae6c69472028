#include "decoder/AudioDecoder.h"

#include "decoder/StreamTime.h"

#include <algorithm>
#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/audio_fifo.h>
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

// The language a stream is tagged with ("" when none).
std::string LanguageOf(const AVStream* st) {
    const AVDictionaryEntry* e = av_dict_get(st->metadata, "language", nullptr, 0);
    return e && e->value ? e->value : "";
}

// Where the stream chosen is one of the first two mono streams and they are of one kind (a
// camera's or a studio recorder's tracks: one codec, one rate, one language or none, neither
// marked the default over the other), the two are heard as left and right; *right is -1
// otherwise. Mono tracks of other codecs, languages or marks are alternatives (a commentary,
// a dub), not channels.
int PairMono(AVFormatContext* demuxer, int videoStream, int chosen, int* right) {
    *right = -1;
    if (demuxer->streams[chosen]->codecpar->ch_layout.nb_channels != 1) {
        return chosen;
    }
    const AVProgram* program =
        videoStream >= 0 ? av_find_program_from_stream(demuxer, nullptr, videoStream) : nullptr;
    const unsigned count = program ? program->nb_stream_indexes : demuxer->nb_streams;
    int left = -1;
    for (unsigned i = 0; i < count; ++i) {
        const int index = static_cast<int>(program ? program->stream_index[i] : i);
        const AVCodecParameters* par = demuxer->streams[index]->codecpar;
        if (!Decodable(demuxer->streams[index]) || par->ch_layout.nb_channels != 1) {
            continue;
        }
        if (left < 0) {
            left = index;
            continue;
        }
        const AVStream* first = demuxer->streams[left];
        const AVStream* second = demuxer->streams[index];
        if (par->codec_id == first->codecpar->codec_id &&
            par->sample_rate == first->codecpar->sample_rate &&
            LanguageOf(second) == LanguageOf(first) &&
            (second->disposition & AV_DISPOSITION_DEFAULT) ==
                (first->disposition & AV_DISPOSITION_DEFAULT) &&
            (chosen == left || chosen == index)) {
            *right = index;
            return left;
        }
        return chosen;  // the first two mono streams are no pair
    }
    return chosen;
}

// A decoder opened for a stream, or null.
AVCodecContext* OpenStreamCodec(const AVStream* stream) {
    const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
    AVCodecContext* c = decoder ? avcodec_alloc_context3(decoder) : nullptr;
    if (!c || avcodec_parameters_to_context(c, stream->codecpar) < 0) {
        avcodec_free_context(&c);
        return nullptr;
    }
    c->pkt_timebase = stream->time_base;
    if (avcodec_open2(c, decoder, nullptr) != 0) {
        avcodec_free_context(&c);
    }
    return c;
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
    int right = -1;
    const int left = PairMono(demuxer, videoStream, streamIndex, &right);
    if (right >= 0) {
        AVCodecContext* pair = OpenStreamCodec(demuxer->streams[right]);
        if (pair && pair->ch_layout.nb_channels == 1) {
            pairCodec = pair;
            pairIndex = right;
            streamIndex = left;
            decoder = avcodec_find_decoder(demuxer->streams[left]->codecpar->codec_id);
        } else {
            avcodec_free_context(&pair);
        }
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
    frame = av_frame_alloc();
    if (!frame) {
        return false;
    }
    if (pairCodec) {
        // Two mono streams come to the resampler as one planar stereo stream.
        const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
        const AVSampleFormat planar = av_get_planar_sample_fmt(codec->sample_fmt);
        pairFifo = av_audio_fifo_alloc(planar, 1, kDefaultFrameSamples);
        waiting = av_frame_alloc();
        pairFrame = av_frame_alloc();
        stereoFrame = av_frame_alloc();
        if (!pairFifo || !waiting || !pairFrame || !stereoFrame ||
            !MakeResampler(stereo, planar, codec->sample_rate)) {
            return false;
        }
    } else if (!MakeResampler(codec->ch_layout, codec->sample_fmt, codec->sample_rate)) {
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
    av_frame_free(&waiting);
    av_frame_free(&pairFrame);
    av_frame_free(&stereoFrame);
    if (pairFifo) {
        av_audio_fifo_free(pairFifo);
        pairFifo = nullptr;
    }
    avcodec_free_context(&pairCodec);
    pairIndex = -1;
    pairDrained = false;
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
    if (pairCodec) {
        avcodec_flush_buffers(pairCodec);
        av_audio_fifo_reset(pairFifo);
        av_frame_unref(waiting);
        pairDrained = false;
    }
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
        int r = 0;
        if (pairCodec && waiting->nb_samples > 0) {
            av_frame_move_ref(frame, waiting);  // the left channel waited for the right
        } else {
            r = avcodec_receive_frame(codec, frame);
        }
        if (r == 0 && pairCodec) {
            if (!JoinPair()) {
                av_frame_move_ref(waiting, frame);
                reader.audio.wanted = true;  // the right channel's packets are still to come
                return false;
            }
        }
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
                if (pairCodec && !pairDrained) {
                    avcodec_send_packet(pairCodec, nullptr);
                    pairDrained = true;
                }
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

bool AudioDecoder::JoinPair() {
    const int n = frame->nb_samples;
    // The right channel: its frames go into the FIFO until it holds as many samples.
    while (av_audio_fifo_size(pairFifo) < n) {
        const int r = avcodec_receive_frame(pairCodec, pairFrame);
        if (r == 0) {
            av_audio_fifo_write(pairFifo, reinterpret_cast<void**>(pairFrame->extended_data),
                                pairFrame->nb_samples);
            av_frame_unref(pairFrame);
            continue;
        }
        const bool atEnd = reader.AtEnd();  // before looking at the queue
        if (r == AVERROR(EAGAIN)) {
            if (AVPacket* p = reader.Pop(reader.audioPair)) {
                avcodec_send_packet(pairCodec, p);
                reader.Recycle(p);
                continue;
            }
            if (!atEnd) {
                return false;
            }
            if (!pairDrained) {
                avcodec_send_packet(pairCodec, nullptr);
                pairDrained = true;
                continue;
            }
        }
        break;  // the right channel ended first: silence for the rest
    }
    av_frame_unref(stereoFrame);
    stereoFrame->format = av_get_planar_sample_fmt(static_cast<AVSampleFormat>(frame->format));
    stereoFrame->nb_samples = n;
    stereoFrame->sample_rate = frame->sample_rate;
    const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    if (av_channel_layout_copy(&stereoFrame->ch_layout, &stereo) < 0 ||
        av_frame_get_buffer(stereoFrame, 0) < 0) {
        return true;  // no room for the pair: the left channel alone
    }
    const int bytes = n * av_get_bytes_per_sample(static_cast<AVSampleFormat>(stereoFrame->format));
    std::memcpy(stereoFrame->extended_data[0], frame->extended_data[0], static_cast<size_t>(bytes));
    const int got =
        av_audio_fifo_read(pairFifo, reinterpret_cast<void**>(&stereoFrame->extended_data[1]), n);
    if (got < n) {
        av_samples_set_silence(&stereoFrame->extended_data[1], std::max(got, 0), n - std::max(got, 0),
                               1, static_cast<AVSampleFormat>(stereoFrame->format));
    }
    stereoFrame->best_effort_timestamp = frame->best_effort_timestamp;
    stereoFrame->pts = frame->pts;
    av_frame_unref(frame);
    av_frame_move_ref(frame, stereoFrame);
    return true;
}
