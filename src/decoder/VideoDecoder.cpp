#include "decoder/VideoDecoder.h"

#include <algorithm>
#include <limits>

#include "decoder/DecoderThreads.h"
#include "decoder/StreamTime.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/hwcontext.h>
#include <libswscale/swscale.h>
}

namespace {

// No lower bound: the next frame, whatever its time.
constexpr double kAnyTime = -std::numeric_limits<double>::infinity();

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

}  // namespace

// ---- Open and close ----

bool VideoDecoder::Open(int width, int height, bool useHardware, bool convertToRgba) {
    const AVCodec* decoder = nullptr;
    if (!OpenCodec(useHardware, &decoder) || codec->pix_fmt == AV_PIX_FMT_NONE ||
        codec->width <= 0 || codec->height <= 0) {
        Close();
        return false;
    }
    MakeScaler(width, height, convertToRgba);
    owner->OnVideoStreamOpened(decoder->id, codec->width, codec->height);
    return true;
}

bool VideoDecoder::OpenCodec(bool useHardware, const AVCodec** decoder) {
    AVFormatContext* demuxer = reader.Demuxer();
    streamIndex = av_find_best_stream(demuxer, AVMEDIA_TYPE_VIDEO, -1, -1, decoder, 0);
    if (streamIndex < 0) {
        return false;
    }
    const AVStream* stream = demuxer->streams[streamIndex];
    timeBase = stream->time_base;
    codec = avcodec_alloc_context3(*decoder);
    if (!codec || avcodec_parameters_to_context(codec, stream->codecpar) < 0) {
        return false;
    }
    codec->pkt_timebase = stream->time_base;
    if (useHardware && (*decoder)->id == AV_CODEC_ID_H264) {
        AttachHardware();
    }
    // Frame threads in software; a hardware device decodes on one thread.
    codec->thread_count = hardwareFrame ? 1 : VideoDecodeThreads();
    codec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    return avcodec_open2(codec, *decoder, nullptr) == 0;
}

// A VA-API device for the codec, when the library offers the type and a device opens; the
// format callback stays installed either way and picks software frames without a device.
void VideoDecoder::AttachHardware() {
    for (AVHWDeviceType type = av_hwdevice_iterate_types(AV_HWDEVICE_TYPE_NONE);
         type != AV_HWDEVICE_TYPE_NONE; type = av_hwdevice_iterate_types(type)) {
        if (type != AV_HWDEVICE_TYPE_VAAPI) {
            continue;
        }
        codec->get_format = PickFormat;
        if (av_hwdevice_ctx_create(&hardwareDevice, type, nullptr, nullptr, 0) == 0) {
            codec->hw_device_ctx = av_buffer_ref(hardwareDevice);
            hardwareFrame = av_frame_alloc();
        }
        return;
    }
}

// A scaler when frames need converting: hardware frames (transferred to NV12), RGBA wanted, or
// a size other than the codec's. Without one (none needed, or none could be made) frames are
// delivered as decoded.
void VideoDecoder::MakeScaler(int width, int height, bool convertToRgba) {
    const int codecWidth = codec->width;
    const int codecHeight = codec->height;
    const int wantedWidth = width > 0 ? width : codecWidth;
    const int wantedHeight = height > 0 ? height : codecHeight;
    const bool hardware = hardwareFrame != nullptr;
    if (!hardware && !convertToRgba && wantedWidth == codecWidth && wantedHeight == codecHeight) {
        return;
    }
    const AVPixelFormat target = convertToRgba ? AV_PIX_FMT_RGBA : codec->pix_fmt;
    const AVPixelFormat source = hardware ? AV_PIX_FMT_NV12 : codec->pix_fmt;
    scaler = sws_getContext(codecWidth, codecHeight, source, wantedWidth, wantedHeight, target,
                            SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!scaler) {
        return;
    }
    scalerWanted = true;
    scalerSourceWidth = codecWidth;
    scalerSourceHeight = codecHeight;
    scalerSourceFormat = source;
    outputWidth = wantedWidth;
    outputHeight = wantedHeight;
    outputFormat = target;
}

void VideoDecoder::Close() {
    sws_freeContext(scaler);
    scaler = nullptr;
    av_frame_free(&hardwareFrame);
    av_buffer_unref(&hardwareDevice);
    avcodec_free_context(&codec);
    streamIndex = -1;
    history.clear();
}

// ---- The way out of the decoder ----

VideoDecoder::Picture VideoDecoder::NextPicture(Feed feed, double minimum,
                                                VelaAVFrameWrap& decoded) {
    Picture picture;
    for (;;) {
        if (ReceiveVideo(decoded.GetFrame(), feed, &picture.readFromFile) != 0) {
            return picture;
        }
        const double t = ToSeconds(decoded.GetFrame()->best_effort_timestamp, timeBase);
        history.push_back(t);
        if (t < minimum) {
            continue;  // decoded, not converted nor delivered
        }
        picture.frame = FinishFrame(decoded);
        if (picture.frame.GetFrame()) {
            picture.seconds = t;
            return picture;
        }
    }
}

int VideoDecoder::ReceiveVideo(AVFrame* frame, Feed feed, bool* readFromFile) {
    for (;;) {
        const int r = avcodec_receive_frame(codec, frame);
        if (r != AVERROR(EAGAIN)) {
            return r;  // a frame, a codec error, or the codec fully drained
        }
        // Read before looking at the queue: once the flag is seen, every packet is queued.
        bool atEnd = reader.AtEnd();
        if (feed != Feed::File) {
            if (AVPacket* p = reader.Pop(reader.video)) {
                avcodec_send_packet(codec, p);
                reader.Recycle(p);
                continue;
            }
        }
        if (feed != Feed::Queue && !drained) {
            *readFromFile = true;
            if (SendFromFile()) {
                continue;
            }
            atEnd = true;
        }
        if (atEnd && !drained) {
            // End of file: the codec gives up the frames it holds back.
            avcodec_send_packet(codec, nullptr);
            drained = true;
            continue;
        }
        return r;
    }
}

bool VideoDecoder::SendFromFile() {
    while (reader.ReadPacket()) {
        AVPacket* packet = reader.Current();
        if (packet->stream_index == streamIndex) {
            const bool sent = avcodec_send_packet(codec, packet) == 0;
            reader.DropCurrent();
            if (sent) {
                return true;
            }
        } else if (keepAudioFrom && reader.QueueAudioFrom(*keepAudioFrom)) {
            if (!reader.Current()) {
                return false;  // no shell could be had: reading cannot go on
            }
        } else {
            reader.DropCurrent();  // packets of other streams are dropped
        }
    }
    return false;
}

VelaAVFrameWrap VideoDecoder::FinishFrame(const VelaAVFrameWrap& decoded) {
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

// ---- Playback ----

bool VideoDecoder::DecodeVideoFrame(double* seconds, VelaAVFrameWrap* frame) {
    if (!codec || !frame) {
        return false;
    }
    std::lock_guard<std::mutex> lock(codecLock);
    // The caller's wrapper is the decode target: it keeps the blank frame when none comes.
    *frame = VelaAVFrameWrap(VelaAVFrameWrap::kBlankFrame);
    if (!frame->GetFrame()) {
        return false;
    }
    const Picture picture = NextPicture(Feed::Queue, kAnyTime, *frame);
    if (!picture.frame.GetFrame()) {
        reader.video.wanted = true;
        return false;
    }
    *frame = picture.frame;
    if (seconds) {
        *seconds = picture.seconds;
    }
    return true;
}

// ---- Seeking and stepping ----

void VideoDecoder::FlushCodecs() {
    avcodec_flush_buffers(codec);
    drained = false;
    audio.Flush();
}

bool VideoDecoder::SeekLocked(double target, double minimum, bool* endOfFile) {
    if (!codec || !reader.CanRead()) {
        // A decoder that can give no frame is at its end wherever it is sought, so the
        // programme moves past its entry instead of waiting for frames that never come.
        *endOfFile = true;
        return false;
    }
    if (!reader.SeekBackward(streamIndex, timeBase, target)) {
        return false;
    }
    FlushCodecs();
    history.clear();
    VelaAVFrameWrap decoded(VelaAVFrameWrap::kBlankFrame);
    if (!decoded.GetFrame()) {
        return false;
    }
    // The sound from the delivered frame on is kept for playback after the seek (the codec's
    // reordering and frame threads read some way past that frame).
    keepAudioFrom = minimum;
    const Picture picture = NextPicture(Feed::File, minimum, decoded);
    keepAudioFrom.reset();
    if (!picture.frame.GetFrame() || reader.AtEnd()) {
        *endOfFile = true;
    }
    if (!picture.frame.GetFrame()) {
        return false;
    }
    owner->OnVideoFrame(picture.seconds, picture.frame);
    return true;
}

bool VideoDecoder::SeekAndDecode(double target, double minimum) {
    bool endOfFile = false;
    bool delivered;
    {
        std::lock_guard<std::mutex> lock(codecLock);
        delivered = SeekLocked(target, minimum, &endOfFile);
    }
    if (endOfFile) {
        owner->OnEndOfFile();
    }
    return delivered;
}

bool VideoDecoder::RebuildHistory(double first, bool* endOfFile) {
    history.clear();
    if (!reader.SeekBackward(streamIndex, timeBase, first - 1.0)) {
        return false;
    }
    FlushCodecs();
    bool found = false;
    while (!found) {
        if (!reader.ReadPacket()) {
            *endOfFile = true;
            break;
        }
        const AVPacket* packet = reader.Current();
        if (packet->stream_index == streamIndex) {
            const double t = ToSeconds(PacketTimestamp(packet), timeBase);
            if (t >= first) {
                found = true;
            } else {
                history.push_back(t);
            }
        }
        reader.DropCurrent();
    }
    std::sort(history.begin(), history.end());
    if (found && history.empty()) {
        history.push_back(first);
        return true;
    }
    return false;
}

bool VideoDecoder::StepBackLocked(int count, bool* endOfFile) {
    if (history.empty() || !reader.CanRead()) {
        return false;
    }
    // The last entry is the current frame, so the history reaches back far enough only while
    // it holds more than count entries.
    while (count >= static_cast<int>(history.size())) {
        if (history.empty()) {
            return false;  // the rebuild found nothing
        }
        const double first = history.front();
        if (first <= 0) {
            // The start of the file is in the history already.
            history.resize(1);
            count = 0;
            break;
        }
        count -= static_cast<int>(history.size());
        if (RebuildHistory(first, endOfFile)) {
            count = 0;  // nothing comes before first: it is delivered again
        }
    }
    history.resize(history.size() - count);
    return SeekLocked(history.front(), history.back(), endOfFile);
}

bool VideoDecoder::StepBack(int count) {
    bool endOfFile = false;
    bool delivered;
    {
        std::lock_guard<std::mutex> lock(codecLock);
        delivered = StepBackLocked(std::max(count, 0), &endOfFile);
    }
    if (endOfFile) {
        owner->OnEndOfFile();
    }
    return delivered;
}

bool VideoDecoder::DecodeNextFrame(bool* readDirectly) {
    if (!codec) {
        return false;
    }
    std::lock_guard<std::mutex> lock(codecLock);
    VelaAVFrameWrap decoded(VelaAVFrameWrap::kBlankFrame);
    if (!decoded.GetFrame()) {
        return false;
    }
    const Picture picture = NextPicture(Feed::QueueThenFile, kAnyTime, decoded);
    if (picture.readFromFile && readDirectly) {
        *readDirectly = true;
    }
    if (!picture.frame.GetFrame()) {
        return false;  // a read failure here is not reported as the end of the file
    }
    owner->OnVideoFrame(picture.seconds, picture.frame);
    return true;
}

bool VideoDecoder::DecodeSpan(double from, double to, const FrameSink& sink, double* first) {
    if (!codec) {
        return false;
    }
    std::lock_guard<std::mutex> lock(codecLock);
    if (!reader.CanRead() || !reader.SeekBackward(streamIndex, timeBase, from)) {
        return false;
    }
    FlushCodecs();
    bool any = false;
    for (;;) {
        // A wrapper per frame: without a scaler the frame handed on is the decode target.
        VelaAVFrameWrap decoded(VelaAVFrameWrap::kBlankFrame);
        if (!decoded.GetFrame()) {
            break;
        }
        const Picture picture = NextPicture(Feed::File, kAnyTime, decoded);
        if (!picture.frame.GetFrame()) {
            break;  // the end of the file
        }
        if (!any) {
            *first = picture.seconds;
            any = true;
        }
        if (picture.seconds > to || !sink(picture.seconds, picture.frame)) {
            break;
        }
    }
    history.clear();
    return any;
}
