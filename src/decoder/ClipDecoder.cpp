#include "decoder/ClipDecoder.h"

#include <algorithm>

#include "decoder/DecoderThreads.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace {

// Consecutive read errors (other than end of file) tolerated before the file counts as ended.
constexpr int kReadAttempts = 16;
// Chunk length for audio codecs that name no frame size (raw PCM).
constexpr int kDefaultAudioFrameSamples = 1024;

// Hardware frames when a device was made, else whatever software format the codec offers.
AVPixelFormat PickFormat(AVCodecContext* ctx, const AVPixelFormat* formats) {
    if (ctx->hw_device_ctx) {
        for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f) {
            if (*f == AV_PIX_FMT_VAAPI) {
                return *f;
            }
        }
    }
    return avcodec_default_get_format(ctx, formats);
}

bool IsRetry(int r) {
    return r == AVERROR(EAGAIN) || r == AVERROR_EOF;
}

// Seconds of a time stamp: the exact quotient, so a frame at 0.4 s reads as the double 0.4.
double Seconds(int64_t ts, AVRational timeBase) {
    return static_cast<double>(ts) * timeBase.num / timeBase.den;
}

}  // namespace

ClipDecoder::ClipDecoder(IDecoderCallback* owner) : owner(owner) {}

ClipDecoder::~ClipDecoder() = default;

int ClipDecoder::AddRef() {
    return refCount.fetch_add(1, std::memory_order_relaxed) + 1;
}

int ClipDecoder::Release() {
    const int left = refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
        delete this;
    }
    return left;
}

bool ClipDecoder::Open(const char* path, int width, int height, int sampleRate, bool useHardware,
                       bool convertToRgba) {
    if (!path || demuxer) {
        return false;
    }
    demuxer = avformat_alloc_context();
    if (!demuxer) {
        return false;
    }
    // Local files only: a path must never make the component open a network address or
    // another protocol (the list is inherited by every nested open).
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    const int opened = avformat_open_input(&demuxer, path, nullptr, &options);
    av_dict_free(&options);
    if (opened != 0) {
        return false;  // the library has freed the context and cleared the field
    }
    if (avformat_find_stream_info(demuxer, nullptr) < 0) {
        return false;
    }
    videoReady = OpenVideo(width, height, useHardware, convertToRgba);
    audioReady = OpenAudio(sampleRate);
    // Only a side that decodes is ever wanted, so reading stops as soon as the other has
    // enough. A file with video and no usable audio still reads (and plays silently).
    videoWanted = videoReady;
    audioWanted = audioReady;
    if (videoReady) {
        readPacket = av_packet_alloc();
        if (readPacket) {
            ++packetsAllocated;
        }
    }
    return videoReady && audioReady && readPacket;
}

bool ClipDecoder::OpenVideo(int width, int height, bool useHardware, bool convertToRgba) {
    const AVCodec* decoder = nullptr;
    videoStreamIndex = av_find_best_stream(demuxer, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
    if (videoStreamIndex < 0) {
        return false;
    }
    AVStream* stream = demuxer->streams[videoStreamIndex];
    videoCodec = avcodec_alloc_context3(decoder);
    if (!videoCodec) {
        return false;
    }
    if (avcodec_parameters_to_context(videoCodec, stream->codecpar) < 0) {
        return false;
    }
    videoCodec->pkt_timebase = stream->time_base;
    const bool h264 = decoder->id == AV_CODEC_ID_H264;
    if (useHardware && h264) {
        for (AVHWDeviceType type = av_hwdevice_iterate_types(AV_HWDEVICE_TYPE_NONE);
             type != AV_HWDEVICE_TYPE_NONE; type = av_hwdevice_iterate_types(type)) {
            if (type != AV_HWDEVICE_TYPE_VAAPI) {
                continue;
            }
            videoCodec->get_format = PickFormat;
            if (av_hwdevice_ctx_create(&hardwareDevice, type, nullptr, nullptr, 0) == 0) {
                videoCodec->hw_device_ctx = av_buffer_ref(hardwareDevice);
                hardwareFrame = av_frame_alloc();
            }
            break;
        }
    }
    // Frame threads in software; a hardware device decodes on one thread.
    videoCodec->thread_count = hardwareFrame ? 1 : VideoDecodeThreads();
    videoCodec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    if (avcodec_open2(videoCodec, decoder, nullptr) != 0) {
        return false;
    }
    const int codecWidth = videoCodec->width;
    const int codecHeight = videoCodec->height;
    const int wantedWidth = width > 0 ? width : codecWidth;
    const int wantedHeight = height > 0 ? height : codecHeight;
    const bool hardware = useHardware && h264 && hardwareFrame;
    if (hardware || convertToRgba || wantedWidth != codecWidth || wantedHeight != codecHeight) {
        const AVPixelFormat target = convertToRgba ? AV_PIX_FMT_RGBA : videoCodec->pix_fmt;
        const AVPixelFormat source = hardware ? AV_PIX_FMT_NV12 : videoCodec->pix_fmt;
        scaler = sws_getContext(codecWidth, codecHeight, source, wantedWidth, wantedHeight, target,
                                SWS_BICUBIC, nullptr, nullptr, nullptr);
        if (scaler) {
            scalerWanted = true;
            scalerSourceWidth = codecWidth;
            scalerSourceHeight = codecHeight;
            scalerSourceFormat = source;
            outputWidth = wantedWidth;
            outputHeight = wantedHeight;
            outputFormat = target;
        }
    }
    owner->OnVideoStreamOpened(decoder->id, codecWidth, codecHeight);
    return true;
}

bool ClipDecoder::OpenAudio(int sampleRate) {
    const AVCodec* decoder = nullptr;
    audioStreamIndex = av_find_best_stream(demuxer, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (audioStreamIndex < 0) {
        return false;
    }
    AVStream* stream = demuxer->streams[audioStreamIndex];
    audioCodec = avcodec_alloc_context3(decoder);
    if (!audioCodec) {
        return false;
    }
    if (avcodec_parameters_to_context(audioCodec, stream->codecpar) < 0) {
        return false;
    }
    audioCodec->pkt_timebase = stream->time_base;
    if (avcodec_open2(audioCodec, decoder, nullptr) != 0) {
        return false;
    }
    const int inRate = audioCodec->sample_rate;
    const int inChannels = audioCodec->ch_layout.nb_channels;
    if (inRate <= 0 || inChannels <= 0) {
        return false;
    }
    outputSampleRate = sampleRate > 0 ? sampleRate : inRate;
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    AVChannelLayout input;
    av_channel_layout_default(&input, inChannels);
    const int made = swr_alloc_set_opts2(&resampler, &stereo, AV_SAMPLE_FMT_S16, outputSampleRate,
                                         &input, audioCodec->sample_fmt, inRate, 0, nullptr);
    av_channel_layout_uninit(&input);
    if (made < 0 || !resampler) {
        return false;
    }
    if (swr_init(resampler) != 0) {
        return false;
    }
    audioInChannels = inChannels;
    audioInFormat = audioCodec->sample_fmt;
    audioInRate = inRate;
    audioFrame = av_frame_alloc();
    if (!audioFrame) {
        return false;
    }
    // One chunk holds one nominal codec frame converted to the output rate. Codecs without a
    // nominal size get a fixed one; larger frames and resampler excess come out in further
    // chunks, so no chunk exceeds the buffer.
    const int nominal =
        audioCodec->frame_size > 0 ? audioCodec->frame_size : kDefaultAudioFrameSamples;
    audioCapacity =
        outputSampleRate == inRate
            ? nominal
            : static_cast<int>(av_rescale_rnd(nominal, outputSampleRate, inRate, AV_ROUND_UP));
    const int size = av_samples_get_buffer_size(nullptr, 2, audioCapacity, AV_SAMPLE_FMT_S16, 1);
    if (size <= 0) {
        return false;
    }
    audioBuffer = static_cast<uint8_t*>(av_malloc(size));
    if (!audioBuffer) {
        return false;
    }
    audioBufferSize = size;
    owner->OnAudioStreamOpened(2, inRate, av_get_bytes_per_sample(AV_SAMPLE_FMT_S16),
                               audioBufferSize);
    return true;
}

void ClipDecoder::Close() {
    if (!demuxer) {
        return;
    }
    av_packet_free(&readPacket);
    if (audioCodec) {
        av_freep(&audioBuffer);
        av_frame_free(&audioFrame);
        swr_free(&resampler);
        avcodec_free_context(&audioCodec);
    }
    for (auto* queue : {&videoQueue, &audioQueue}) {
        for (AVPacket* p : *queue) {
            av_packet_free(&p);
        }
        queue->clear();
    }
    for (AVPacket* p : pool) {
        av_packet_free(&p);
    }
    pool.clear();
    packetsAllocated = 0;
    sws_freeContext(scaler);
    scaler = nullptr;
    av_frame_free(&hardwareFrame);
    av_buffer_unref(&hardwareDevice);
    avcodec_free_context(&videoCodec);
    avformat_close_input(&demuxer);
    avformat_free_context(demuxer);
    demuxer = nullptr;
    history.clear();
    videoReady = audioReady = false;
    videoWanted = audioWanted = false;
    audioBufferSize = 0;
}

// ---- Packet reading ----

bool ClipDecoder::ReadFrame() {
    if (!demuxer || !readPacket) {
        return false;
    }
    for (int attempt = 1;; ++attempt) {
        const int r = av_read_frame(demuxer, readPacket);
        if (r >= 0) {
            return true;
        }
        if (r == AVERROR_EOF || attempt >= kReadAttempts) {
            readerAtEnd.store(true, std::memory_order_release);
            return false;
        }
    }
}

AVPacket* ClipDecoder::TakeShell() {
    {
        std::lock_guard<std::mutex> lock(poolLock);
        if (!pool.empty()) {
            AVPacket* p = pool.back();
            pool.pop_back();
            return p;
        }
    }
    AVPacket* p = av_packet_alloc();
    if (p) {
        ++packetsAllocated;
    }
    return p;
}

void ClipDecoder::ReturnShell(AVPacket* packet) {
    std::lock_guard<std::mutex> lock(poolLock);
    pool.push_back(packet);
}

AVPacket* ClipDecoder::PopPacket(std::mutex& lock, std::deque<AVPacket*>& queue) {
    std::lock_guard<std::mutex> guard(lock);
    if (queue.empty()) {
        return nullptr;
    }
    AVPacket* p = queue.front();
    queue.pop_front();
    return p;
}

void ClipDecoder::ReadPackets() {
    if (!demuxer || !readPacket) {
        return;
    }
    for (;;) {
        if (!ReadFrame()) {
            owner->OnEndOfFile();
            return;
        }
        const int stream = readPacket->stream_index;
        if (videoReady && stream == videoStreamIndex) {
            {
                std::lock_guard<std::mutex> lock(videoQueueLock);
                videoQueue.push_back(readPacket);
            }
            readPacket = TakeShell();
            if (owner->OnVideoPacketQueued()) {
                videoWanted = false;
                if (!audioWanted) {
                    return;
                }
            }
        } else if (audioReady && stream == audioStreamIndex) {
            {
                std::lock_guard<std::mutex> lock(audioQueueLock);
                audioQueue.push_back(readPacket);
            }
            readPacket = TakeShell();
            if (owner->OnAudioPacketQueued()) {
                audioWanted = false;
                if (!videoWanted) {
                    return;
                }
            }
        } else {
            av_packet_unref(readPacket);
        }
        if (!readPacket) {
            return;  // no shell could be allocated: reading cannot go on
        }
    }
}

void ClipDecoder::RecyclePackets() {
    for (auto [lock, queue] : {std::make_pair(&audioQueueLock, &audioQueue),
                               std::make_pair(&videoQueueLock, &videoQueue)}) {
        std::lock_guard<std::mutex> guard(*lock);
        for (AVPacket* p : *queue) {
            av_packet_unref(p);
            ReturnShell(p);
        }
        queue->clear();
    }
    audioWanted = audioReady;
    videoWanted = videoReady;
}

// ---- Video decoding ----

double ClipDecoder::FrameSeconds(const AVFrame* frame) const {
    return Seconds(frame->best_effort_timestamp, demuxer->streams[videoStreamIndex]->time_base);
}

double ClipDecoder::PacketSeconds(const AVPacket* packet) const {
    const int64_t t = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    return Seconds(t, demuxer->streams[videoStreamIndex]->time_base);
}

bool ClipDecoder::KeepAudioPacket() {
    if (!keepAudio || !audioReady || readPacket->stream_index != audioStreamIndex) {
        return false;
    }
    const int64_t t = readPacket->pts != AV_NOPTS_VALUE ? readPacket->pts : readPacket->dts;
    if (t == AV_NOPTS_VALUE ||
        Seconds(t, demuxer->streams[audioStreamIndex]->time_base) < keepAudioFrom) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(audioQueueLock);
        audioQueue.push_back(readPacket);
    }
    readPacket = TakeShell();
    return true;
}

void ClipDecoder::DrainVideo() {
    avcodec_send_packet(videoCodec, nullptr);
    videoDrained = true;
}

void ClipDecoder::FlushCodecs() {
    avcodec_flush_buffers(videoCodec);
    videoDrained = false;
    if (audioCodec) {
        std::lock_guard<std::mutex> lock(audioLock);
        avcodec_flush_buffers(audioCodec);
        // Samples the resampler still holds belong to the old position.
        if (resampler) {
            swr_init(resampler);
        }
        audioDrained = false;
    }
    readerAtEnd.store(false, std::memory_order_release);
}

int ClipDecoder::ReceiveVideo(AVFrame* frame, Feed feed, bool* readDirectly) {
    for (;;) {
        const int r = avcodec_receive_frame(videoCodec, frame);
        if (r != AVERROR(EAGAIN)) {
            return r;  // a frame, a codec error, or the codec fully drained
        }
        // Read before looking at the queue: once the flag is seen, every packet is queued.
        bool atEnd = readerAtEnd.load(std::memory_order_acquire);
        if (feed != Feed::File) {
            if (AVPacket* p = PopPacket(videoQueueLock, videoQueue)) {
                avcodec_send_packet(videoCodec, p);
                av_packet_unref(p);
                ReturnShell(p);
                continue;
            }
        }
        if (feed != Feed::Queue && !videoDrained) {
            if (readDirectly) {
                *readDirectly = true;
            }
            bool sent = false;
            while (!sent && ReadFrame()) {
                if (readPacket->stream_index == videoStreamIndex) {
                    sent = avcodec_send_packet(videoCodec, readPacket) == 0;
                } else if (KeepAudioPacket()) {
                    if (!readPacket) {
                        return r;  // no shell could be had: reading cannot go on
                    }
                    continue;
                }
                av_packet_unref(readPacket);  // packets of other streams are dropped
            }
            if (sent) {
                continue;
            }
            atEnd = true;
        }
        if (atEnd && !videoDrained) {
            // End of file: the codec gives up the frames it holds back.
            DrainVideo();
            continue;
        }
        return r;
    }
}

VelaAVFrameWrap ClipDecoder::FinishFrame(const VelaAVFrameWrap& decoded) {
    const AVFrame* source = decoded.GetFrame();
    if (source->format == AV_PIX_FMT_VAAPI) {
        if (!hardwareFrame) {
            return VelaAVFrameWrap();
        }
        av_frame_unref(hardwareFrame);
        hardwareFrame->format = AV_PIX_FMT_NV12;
        if (av_hwframe_transfer_data(hardwareFrame, source, 0) != 0) {
            return VelaAVFrameWrap();  // a picture that stayed on the device is not delivered
        }
        hardwareFrame->best_effort_timestamp = source->best_effort_timestamp;
        source = hardwareFrame;
    }
    if (!scalerWanted) {
        if (source != hardwareFrame) {
            return decoded;
        }
        // The transfer frame is reused; hand on a reference of its buffers.
        VelaAVFrameWrap copy(VelaAVFrameWrap::kBlankFrame);
        if (!copy.GetFrame() || av_frame_ref(copy.GetFrame(), hardwareFrame) < 0) {
            return VelaAVFrameWrap();
        }
        return copy;
    }
    if (source->width != scalerSourceWidth || source->height != scalerSourceHeight ||
        source->format != scalerSourceFormat) {
        // The stream changed size or format: a scaler made for the old one would read out of
        // the picture's bounds.
        scaler = sws_getCachedContext(scaler, source->width, source->height,
                                      static_cast<AVPixelFormat>(source->format), outputWidth,
                                      outputHeight, static_cast<AVPixelFormat>(outputFormat),
                                      SWS_BICUBIC, nullptr, nullptr, nullptr);
        scalerSourceWidth = source->width;
        scalerSourceHeight = source->height;
        scalerSourceFormat = source->format;
    }
    if (!scaler) {
        return VelaAVFrameWrap();
    }
    VelaAVFrameWrap scaled(outputWidth, outputHeight, outputFormat);
    AVFrame* target = scaled.GetFrame();
    if (!target) {
        return VelaAVFrameWrap();
    }
    target->best_effort_timestamp = source->best_effort_timestamp;
    if (sws_scale(scaler, source->data, source->linesize, 0, source->height, target->data,
                  target->linesize) <= 0) {
        return VelaAVFrameWrap();
    }
    return scaled;
}

bool ClipDecoder::DecodeVideoFrame(double* seconds, VelaAVFrameWrap* frame) {
    if (!videoCodec || !frame) {
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(codecLock);
    *frame = VelaAVFrameWrap(VelaAVFrameWrap::kBlankFrame);
    if (!frame->GetFrame()) {
        return false;
    }
    for (;;) {
        if (ReceiveVideo(frame->GetFrame(), Feed::Queue, nullptr) != 0) {
            videoWanted = true;
            return false;
        }
        const double t = FrameSeconds(frame->GetFrame());
        history.push_back(t);
        VelaAVFrameWrap finished = FinishFrame(*frame);
        if (finished.GetFrame()) {
            *frame = finished;
            if (seconds) {
                *seconds = t;
            }
            return true;
        }
    }
}

// ---- Seeking and stepping ----

bool ClipDecoder::SeekLocked(double target, double minimum, bool* endOfFile) {
    if (!demuxer || videoStreamIndex < 0 || !videoCodec || !readPacket) {
        // A decoder that can give no frame is at its end wherever it is sought, so the
        // programme moves past its entry instead of waiting for frames that never come.
        *endOfFile = true;
        return false;
    }
    const AVRational timeBase = demuxer->streams[videoStreamIndex]->time_base;
    const int64_t position =
        av_rescale_q(static_cast<int64_t>(target * 1000000.0), AVRational{1, 1000000}, timeBase);
    if (av_seek_frame(demuxer, videoStreamIndex, position, AVSEEK_FLAG_BACKWARD) < 0) {
        return false;
    }
    FlushCodecs();
    history.clear();
    // The sound from the delivered frame on is kept for playback after the seek (the codec's
    // reordering and frame threads read some way past that frame).
    struct KeepAudio {
        ClipDecoder* d;
        ~KeepAudio() { d->keepAudio = false; }
    } keep{this};
    keepAudio = true;
    keepAudioFrom = minimum;
    VelaAVFrameWrap decoded(VelaAVFrameWrap::kBlankFrame);
    if (!decoded.GetFrame()) {
        return false;
    }
    for (;;) {
        if (ReceiveVideo(decoded.GetFrame(), Feed::File, nullptr) != 0) {
            break;
        }
        const double t = FrameSeconds(decoded.GetFrame());
        history.push_back(t);
        if (t < minimum) {
            continue;  // decoded, not converted nor delivered
        }
        VelaAVFrameWrap finished = FinishFrame(decoded);
        if (finished.GetFrame()) {
            if (readerAtEnd.load(std::memory_order_acquire)) {
                *endOfFile = true;
            }
            owner->OnVideoFrame(t, finished);
            return true;
        }
        decoded = VelaAVFrameWrap(VelaAVFrameWrap::kBlankFrame);
        if (!decoded.GetFrame()) {
            return false;
        }
    }
    *endOfFile = true;
    return false;
}

bool ClipDecoder::SeekAndDecode(double target, double minimum) {
    bool endOfFile = false;
    bool delivered;
    {
        std::lock_guard<std::recursive_mutex> lock(codecLock);
        delivered = SeekLocked(target, minimum, &endOfFile);
    }
    if (endOfFile) {
        owner->OnEndOfFile();
    }
    return delivered;
}

bool ClipDecoder::StepBack(int count) {
    bool endOfFile = false;
    bool delivered = false;
    {
        std::lock_guard<std::recursive_mutex> lock(codecLock);
        if (history.empty() || !readPacket) {
            return false;
        }
        count = std::max(count, 0);
        bool usable = true;
        while (count >= static_cast<int>(history.size())) {
            if (history.empty()) {
                usable = false;
                break;
            }
            const double first = history.front();
            if (first > 0) {
                // Rebuild the history from a second before its oldest frame, reading packets
                // without decoding them.
                count -= static_cast<int>(history.size());
                history.clear();
                const AVRational timeBase = demuxer->streams[videoStreamIndex]->time_base;
                const int64_t position =
                    av_rescale_q(static_cast<int64_t>((first - 1.0) * 1000000.0),
                                 AVRational{1, 1000000}, timeBase);
                if (av_seek_frame(demuxer, videoStreamIndex, position, AVSEEK_FLAG_BACKWARD) < 0) {
                    continue;
                }
                FlushCodecs();
                bool found = false;
                while (!found) {
                    if (!ReadFrame()) {
                        endOfFile = true;
                        break;
                    }
                    if (readPacket->stream_index == videoStreamIndex) {
                        const double t = PacketSeconds(readPacket);
                        if (t >= first) {
                            found = true;
                        } else {
                            history.push_back(t);
                        }
                    }
                    av_packet_unref(readPacket);
                }
                std::sort(history.begin(), history.end());
                if (found && history.empty()) {
                    // Nothing comes before it: first is the file's first frame, which is
                    // delivered again, as for a file that starts at 0.
                    history.push_back(first);
                    count = 0;
                }
            } else {
                // The start of the file is in the history already.
                history.resize(1);
                count = 0;
            }
        }
        if (usable) {
            history.resize(history.size() - count);
            delivered = SeekLocked(history.front(), history.back(), &endOfFile);
        }
    }
    if (endOfFile) {
        owner->OnEndOfFile();
    }
    return delivered;
}

bool ClipDecoder::DecodeNextFrame(bool* readDirectly) {
    if (!videoCodec) {
        return false;
    }
    bool ignored = false;
    if (!readDirectly) {
        readDirectly = &ignored;
    }
    std::lock_guard<std::recursive_mutex> lock(codecLock);
    VelaAVFrameWrap decoded(VelaAVFrameWrap::kBlankFrame);
    if (!decoded.GetFrame()) {
        return false;
    }
    for (;;) {
        if (ReceiveVideo(decoded.GetFrame(), Feed::QueueThenFile, readDirectly) != 0) {
            return false;
        }
        const double t = FrameSeconds(decoded.GetFrame());
        history.push_back(t);
        VelaAVFrameWrap finished = FinishFrame(decoded);
        if (finished.GetFrame()) {
            owner->OnVideoFrame(t, finished);
            return true;
        }
        decoded = VelaAVFrameWrap(VelaAVFrameWrap::kBlankFrame);
        if (!decoded.GetFrame()) {
            return false;
        }
    }
}

// ---- Audio ----

uint8_t* ClipDecoder::DecodeAudio(double* seconds, int* bytes) {
    if (!audioCodec || !resampler || !audioBuffer) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(audioLock);
    return ConvertAudio(seconds, bytes);
}

uint8_t* ClipDecoder::ConvertAudio(double* seconds, int* bytes) {
    uint8_t* out[1] = {audioBuffer};
    auto chunk = [&](int samples, double start) {
        if (seconds) {
            *seconds = start;
        }
        if (bytes) {
            *bytes = av_samples_get_buffer_size(nullptr, 2, samples, AV_SAMPLE_FMT_S16, 1);
        }
        nextChunkSeconds = start + static_cast<double>(samples) / outputSampleRate;
        return audioBuffer;
    };
    // Output that did not fit the last chunk (a frame longer than the nominal size, or the
    // excess of upsampling) comes out first, without new input.
    if (swr_get_out_samples(resampler, 0) >= audioCapacity) {
        const uint8_t* none[64] = {};  // no input, but not the flush that ends a stream
        const int n = swr_convert(resampler, out, audioCapacity, none, 0);
        if (n > 0) {
            return chunk(n, nextChunkSeconds);
        }
    }
    const AVRational timeBase = demuxer->streams[audioStreamIndex]->time_base;
    for (;;) {
        const int r = avcodec_receive_frame(audioCodec, audioFrame);
        if (r == 0) {
            if (audioFrame->ch_layout.nb_channels != audioInChannels ||
                audioFrame->format != audioInFormat || audioFrame->sample_rate != audioInRate) {
                continue;  // the resampler was not made for this frame: reading it is unsafe
            }
            // The first sample out is one the resampler held from before this frame.
            const double delay =
                static_cast<double>(swr_get_delay(resampler, outputSampleRate)) / outputSampleRate;
            const double start = Seconds(audioFrame->best_effort_timestamp, timeBase) - delay;
            const int n = swr_convert(resampler, out, audioCapacity,
                                      const_cast<const uint8_t**>(audioFrame->extended_data),
                                      audioFrame->nb_samples);
            if (n < 0) {
                return nullptr;
            }
            if (n > 0) {
                return chunk(n, start);
            }
            continue;  // all of it went into the resampler's delay
        }
        if (!IsRetry(r)) {
            audioWanted = true;
            return nullptr;
        }
        if (r == AVERROR(EAGAIN)) {
            const bool atEnd = readerAtEnd.load(std::memory_order_acquire);
            if (AVPacket* p = PopPacket(audioQueueLock, audioQueue)) {
                avcodec_send_packet(audioCodec, p);
                av_packet_unref(p);
                ReturnShell(p);
                continue;
            }
            if (atEnd && !audioDrained) {
                avcodec_send_packet(audioCodec, nullptr);
                audioDrained = true;
                continue;
            }
            audioWanted = true;
            return nullptr;
        }
        // The codec is drained at the end of the file: the resampler gives up its tail.
        const int n = swr_convert(resampler, out, audioCapacity, nullptr, 0);
        if (n > 0) {
            return chunk(n, nextChunkSeconds);
        }
        audioWanted = true;
        return nullptr;
    }
}

int ClipDecoder::GetAudioBufferSize() {
    return audioBufferSize;
}
