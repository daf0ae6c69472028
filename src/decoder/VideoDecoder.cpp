#include "decoder/VideoDecoder.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <string>

#include "common/FfmpegLog.h"
#include "decoder/ClipInfo.h"
#include "decoder/DecoderThreads.h"
#include "decoder/DecodeTimes.h"
#include "decoder/StreamTime.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/hwcontext.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/pixdesc.h>
}

namespace {

// Pixel shapes outside this range are taken for errors in the file and ignored.
constexpr double kMaxPixelStretch = 4.0;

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

// FFmpeg 5.1's frame-threaded VP3 and Theora decode, given a picture whose references are
// missing (a seek onto a picture marked key that is not), does not give the same picture from
// run to run.
bool FrameThreadsExact(const AVCodec* decoder) {
    return decoder->id != AV_CODEC_ID_THEORA && decoder->id != AV_CODEC_ID_VP3;
}

// A Theora or VP3 packet that holds a key frame: a data packet (the first bit clear; set on
// header packets) whose frame-type bit is clear.
bool IsKeyPicture(const AVPacket* packet) {
    return packet->size > 0 && (packet->data[0] & 0x80) == 0 && (packet->data[0] & 0x40) == 0;
}

}  // namespace

bool VideoDecoder::WantsPacket(const AVPacket* packet) {
    if (!needKeyPicture) {
        return true;
    }
    if (!IsKeyPicture(packet)) {
        return false;
    }
    needKeyPicture = false;
    return true;
}

// ---- Open and close ----

bool VideoDecoder::Open(int width, int height, bool useHardware, bool convertToRgba) {
    const AVCodec* decoder = nullptr;
    if (!OpenCodec(useHardware, &decoder) || codec->pix_fmt == AV_PIX_FMT_NONE ||
        codec->width <= 0 || codec->height <= 0) {
        Close();
        return false;
    }
    const AVStream* stream = reader.Stream(streamIndex);
    ReadGeometry(stream);
    description.videoStream = streamIndex;
    description.videoCodec = decoder->id;
    description.videoCodecName = decoder->name;
    description.codedWidth = codec->width;
    description.codedHeight = codec->height;
    description.pixelFormat = av_get_pix_fmt_name(codec->pix_fmt);
    const AVPixFmtDescriptor* pixels = av_pix_fmt_desc_get(codec->pix_fmt);
    description.bitDepth = pixels ? pixels->comp[0].depth : 0;
    description.colorSpace = codec->colorspace;
    description.fullRange =
        codec->color_range == AVCOL_RANGE_JPEG ||
        (codec->color_range == AVCOL_RANGE_UNSPECIFIED &&
         (codec->pix_fmt == AV_PIX_FMT_YUVJ420P || codec->pix_fmt == AV_PIX_FMT_YUVJ422P ||
          codec->pix_fmt == AV_PIX_FMT_YUVJ444P));

    // Interlaced as the stream says (a picture flagged so later turns it on too): deinterlaced,
    // every picture decoded (a skipped one would be missing as its neighbour's field).
    const AVFieldOrder order = stream->codecpar->field_order;
    deinterlace = !hardwareFrame && (order == AV_FIELD_TT || order == AV_FIELD_BB ||
                                     order == AV_FIELD_TB || order == AV_FIELD_BT);
    skipNever = skipNever || deinterlace;

    FrameConverter::Layout layout;
    layout.outputWidth = width > 0 ? width : description.displayWidth;
    layout.outputHeight = height > 0 ? height : description.displayHeight;
    layout.rgba = convertToRgba;
    layout.rotation = description.rotation;
    layout.mirror = description.mirror;
    layout.displayWidth = description.displayWidth;
    layout.displayHeight = description.displayHeight;
    // The container's light levels, for PQ and HLG pictures without their own.
    const auto sideData = [stream](AVPacketSideDataType type, size_t least) -> const uint8_t* {
        size_t size = 0;
        const uint8_t* data = av_stream_get_side_data(stream, type, &size);
        return data && size >= least ? data : nullptr;
    };
    converter.SetStreamLight(
        sideData(AV_PKT_DATA_CONTENT_LIGHT_LEVEL, sizeof(AVContentLightMetadata)),
        sideData(AV_PKT_DATA_MASTERING_DISPLAY_METADATA, sizeof(AVMasteringDisplayMetadata)));
    // Hardware frames are transferred to NV12 before they are converted.
    converter.Configure(layout, codec->width, codec->height,
                        hardwareFrame ? AV_PIX_FMT_NV12 : codec->pix_fmt);
    if (reader.PictureStream() < 0) {
        // Made pictures are no video of the file's: the programme takes its size from video.
        owner->OnVideoStreamOpened(decoder->id, description.displayWidth,
                                   description.displayHeight);
    }
    return true;
}

void VideoDecoder::ReadGeometry(const AVStream* stream) {
    // The display matrix's flip and turn, as ClipInfo reads them.
    size_t size = 0;
    const uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
    const Orientation orientation = OrientationOf(
        matrix && size >= 9 * sizeof(int32_t) ? reinterpret_cast<const int32_t*>(matrix) : nullptr);
    const int rotation = orientation.rotation;
    description.mirror = orientation.mirror;
    AVFormatContext* demuxer = reader.Demuxer();
    AVStream* s = const_cast<AVStream*>(stream);
    // The coded pixels' shape. The container's only stands in where the codec gives none and
    // the picture is not turned: the MP4 reader derives a turned track's from its turned
    // display size, which is not the coded pixels' shape.
    AVRational sar = stream->codecpar->sample_aspect_ratio;
    if (!(sar.num > 0 && sar.den > 0) && rotation == 0) {
        sar = stream->sample_aspect_ratio;
    }
    const double stretch = sar.num > 0 && sar.den > 0 ? av_q2d(sar) : 1.0;
    int shownWidth = codec->width;
    if (stretch != 1.0 && stretch >= 1.0 / kMaxPixelStretch && stretch <= kMaxPixelStretch) {
        // Stretched to square pixels across, the height kept; an even width for 4:2:0.
        shownWidth = static_cast<int>(std::lround(codec->width * stretch / 2.0)) * 2;
        shownWidth = std::max(shownWidth, 2);
    } else {
        sar = AVRational{1, 1};
    }
    const bool turned = rotation == 90 || rotation == 270;
    description.rotation = rotation;
    description.sampleAspectNum = sar.num;
    description.sampleAspectDen = sar.den;
    description.displayWidth = turned ? codec->height : shownWidth;
    description.displayHeight = turned ? shownWidth : codec->height;

    const AVRational rate = av_guess_frame_rate(demuxer, s, nullptr);
    description.frameRate = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0.0;
    frameSeconds = description.frameRate > 0 ? 1.0 / description.frameRate : 0.04;
    const int64_t start = reader.StartTime(streamIndex);
    streamStart = start != AV_NOPTS_VALUE ? ToSeconds(start, timeBase) : 0.0;
    description.startTime = streamStart;
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
        description.duration = ToSeconds(stream->duration, timeBase);
    } else if (demuxer->duration != AV_NOPTS_VALUE && demuxer->duration > 0) {
        description.duration = static_cast<double>(demuxer->duration) / AV_TIME_BASE;
    }
}

void VideoDecoder::Describe(StreamInfo* info) const {
    const StreamInfo& d = description;
    info->videoStream = d.videoStream;
    info->videoCodec = d.videoCodec;
    info->videoCodecName = d.videoCodecName;
    info->codedWidth = d.codedWidth;
    info->codedHeight = d.codedHeight;
    info->displayWidth = d.displayWidth;
    info->displayHeight = d.displayHeight;
    info->rotation = d.rotation;
    info->mirror = d.mirror;
    info->sampleAspectNum = d.sampleAspectNum;
    info->sampleAspectDen = d.sampleAspectDen;
    info->frameRate = d.frameRate;
    info->pixelFormat = d.pixelFormat;
    info->bitDepth = d.bitDepth;
    info->colorSpace = d.colorSpace;
    info->fullRange = d.fullRange;
    info->startTime = d.startTime;
    info->duration = d.duration;
}

bool VideoDecoder::OpenCodec(bool useHardware, const AVCodec** decoder) {
    AVFormatContext* demuxer = reader.Demuxer();
    if (reader.PictureStream() >= 0) {
        // Made pictures for a file of sound alone.
        streamIndex = reader.PictureStream();
        *decoder = avcodec_find_decoder(reader.Stream(streamIndex)->codecpar->codec_id);
    } else {
        streamIndex = av_find_best_stream(demuxer, AVMEDIA_TYPE_VIDEO, -1, -1, decoder, 0);
    }
    if (streamIndex < 0 || !*decoder) {
        return false;
    }
    const AVStream* stream = reader.Stream(streamIndex);
    timeBase = stream->time_base;
    // FFmpeg's own VP8 and VP9 decoders drop a WebM alpha track; libvpx's decode it.
    const AVDictionaryEntry* alpha = av_dict_get(stream->metadata, "alpha_mode", nullptr, 0);
    if (alpha && std::string(alpha->value) == "1") {
        const char* name = (*decoder)->id == AV_CODEC_ID_VP9   ? "libvpx-vp9"
                           : (*decoder)->id == AV_CODEC_ID_VP8 ? "libvpx"
                                                               : nullptr;
        if (const AVCodec* withAlpha = name ? avcodec_find_decoder_by_name(name) : nullptr) {
            *decoder = withAlpha;
        }
    }
    codec = avcodec_alloc_context3(*decoder);
    if (!codec || avcodec_parameters_to_context(codec, stream->codecpar) < 0) {
        return false;
    }
    codec->pkt_timebase = stream->time_base;
    if (useHardware && (*decoder)->id == AV_CODEC_ID_H264) {
        AttachHardware();
    }
    // Frame threads in software, as many as the address space allows; a hardware device
    // decodes on one thread, and so do codecs whose frame threads do not give the same pictures
    // every time.
    codec->thread_count = hardwareFrame || oneThread || !FrameThreadsExact(*decoder)
                              ? 1
                              : VideoDecodeThreads(codec->width, codec->height);
    codec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    // Software pictures in buffers of our own (DecodeBuffers); hardware frames keep FFmpeg's.
    if (!hardwareFrame) {
        buffers.Attach(codec);
    }
    if (avcodec_open2(codec, *decoder, nullptr) == 0) {
        return true;
    }
    // Threads that could not all start (no memory or address space for them): once more on
    // the calling thread alone, in a new context (a failed one is only fit to be freed).
    if (codec->thread_count <= 1 || hardwareFrame) {
        return false;
    }
    avcodec_free_context(&codec);
    codec = avcodec_alloc_context3(*decoder);
    if (!codec || avcodec_parameters_to_context(codec, stream->codecpar) < 0) {
        return false;
    }
    codec->pkt_timebase = stream->time_base;
    codec->thread_count = 1;
    buffers.Attach(codec);
    return avcodec_open2(codec, *decoder, nullptr) == 0;
}

bool VideoDecoder::OpenSeekCodec() {
    const AVStream* stream = reader.Stream(streamIndex);
    AVCodecContext* c = avcodec_alloc_context3(codec->codec);
    if (!c || avcodec_parameters_to_context(c, stream->codecpar) < 0) {
        avcodec_free_context(&c);
        return false;
    }
    c->pkt_timebase = stream->time_base;
    c->thread_count =
        FrameThreadsExact(codec->codec) ? SeekDecodeThreads(codec->width, codec->height) : 1;
    c->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    buffers.Attach(c);  // the same pool as the playback codec's: the same pictures
    // Its pictures must be the playback codec's, for the converter made for those.
    const vela::QuietThreadCountNote quiet(c);
    if (avcodec_open2(c, codec->codec, nullptr) != 0 || c->pix_fmt != codec->pix_fmt ||
        c->width != codec->width || c->height != codec->height) {
        avcodec_free_context(&c);
        return false;
    }
    seekCodec = c;
    return true;
}

void VideoDecoder::ReleaseSeekCodec() {
    AVCodecContext* c = nullptr;
    {
        std::lock_guard<std::mutex> lock(codecLock);
        std::swap(c, seekCodec);
    }
    avcodec_free_context(&c);  // joins its threads: not under the lock the clock waits on
}

void VideoDecoder::PrepareSeekCodec() {
    std::lock_guard<std::mutex> lock(codecLock);
    if (codec && !hardwareFrame && !seekCodec && !seekCodecFailed) {
        seekCodecFailed = !OpenSeekCodec();  // tried once: its seeks then use the playback codec
    }
}

bool VideoDecoder::SeekCodecOpen() {
    std::lock_guard<std::mutex> lock(codecLock);
    return seekCodec != nullptr;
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

void VideoDecoder::Close() {
    converter.Close();
    deinterlacer.Close();
    av_frame_free(&woven);
    deinterlace = false;
    needKeyPicture = false;
    av_frame_free(&hardwareFrame);
    av_buffer_unref(&hardwareDevice);
    avcodec_free_context(&codec);
    avcodec_free_context(&seekCodec);
    buffers.Release();
    streamIndex = -1;
    history.clear();
}

// ---- The way out of the decoder ----

VideoDecoder::Picture VideoDecoder::NextPicture(Feed feed, double minimum, VelaAVFrameWrap& decoded,
                                                std::optional<double> received) {
    Picture picture;
    // Seeks and steps back read the file: they stop between frames once a newer request has
    // replaced theirs (a superseded seek may instead be taken over by its successor, further
    // on in the same group). The frames they pass over go to an owner that keeps them when
    // they need no conversion.
    const bool seeking = feed == Feed::File;
    const bool pass = seeking && !converter.Converts() && owner->WantsPassedFrames();
    for (;;) {
        if (seeking && owner->RequestSuperseded()) {
            double target = 0;
            // A stopping seek that drained the codec cannot go on.
            if ((stopFrom && drained) || history.empty() || !owner->NewerSeekTarget(&target) ||
                !WorthGoingOn(history.back(), target) || !owner->AcceptNewerSeek(target)) {
                picture.superseded = true;
                picture.left = received;  // the landing, not yet noted in the history
                if (!picture.left && !history.empty()) {
                    picture.left = history.back();
                }
                return picture;
            }
            minimum = target;
            // The sound kept for after the seek starts at the new target.
            reader.RecyclePackets();
            keepAudioFrom = target;
            if (skipBefore) {
                skipBefore = target - skipWindow;
            }
            if (stopFrom) {
                // Only the frames at or after the new target count; those noted before it are
                // not noted again, which stops the seek later, never too early.
                stopFrom = target;
                stopFrames.erase(
                    stopFrames.begin(),
                    std::lower_bound(stopFrames.begin(), stopFrames.end(), target - kSameTime));
            }
        }
        double t = 0;
        if (received) {
            t = *received;  // the picture a seek landed on
            received.reset();
        } else {
            if (ReceiveVideo(decoded.GetFrame(), feed, &picture.readFromFile) != 0) {
                return picture;
            }
            bool stamped = false;
            t = PictureTime(decoded.GetFrame(), &stamped);
            if (skipBefore && !stamped) {
                untimedWhileSkipping = true;
            }
        }
        const double previous =
            history.empty() ? std::numeric_limits<double>::quiet_NaN() : history.back();
        history.push_back(t);
        // A time within a microsecond of the minimum is the minimum (a host's n / rate may
        // differ from the stamp's quotient in the last bit).
        if (t < minimum - kSameTime) {
            // With frames skipped, only those from skipBefore on are passed, and linked only to
            // each other: every frame from there on is decoded.
            const bool decodedAll = !skipBefore || t >= *skipBefore - kSameTime;
            if (pass && decodedAll && decoded.GetFrame()->format != AV_PIX_FMT_VAAPI) {
                const bool linked = !skipBefore || previous >= *skipBefore - kSameTime;
                const VelaAVFrameWrap passed = FinishFrame(decoded, t);
                if (passed.GetFrame()) {
                    owner->OnFramePassed(
                        t, linked ? previous : std::numeric_limits<double>::quiet_NaN(), passed);
                }
            }
            continue;  // decoded, not converted nor delivered
        }
        picture.frame = FinishFrame(decoded, t);
        if (picture.frame.GetFrame()) {
            picture.seconds = t;
            return picture;
        }
    }
}

double VideoDecoder::PictureTime(const AVFrame* frame, bool* stamped) {
    double step = frame->pkt_duration > 0 ? ToSeconds(frame->pkt_duration, timeBase) : 0.0;
    if (!(step > 0.0) || step > 10.0 * frameSeconds) {
        step = frameSeconds;
    }
    const int64_t stamp = frame->best_effort_timestamp;
    *stamped = stamp != AV_NOPTS_VALUE;
    double t;
    if (*stamped) {
        t = ToSeconds(stamp, timeBase);
        if (havePrevious && !(t > previousTime)) {
            t = previousTime + step;  // pictures never go back in time
        }
    } else if (havePrevious) {
        t = previousTime + step;
    } else {
        // Only a sequence from the start of the file may begin without a time stamp (Land
        // rejects any other); it begins where the file does.
        t = firstPictureTime ? *firstPictureTime : streamStart;
    }
    previousTime = t;
    havePrevious = true;
    return t;
}

int VideoDecoder::ReceiveVideo(AVFrame* frame, Feed feed, bool* readFromFile) {
    if (!deinterlace) {
        const int r = ReceiveDecoded(frame, feed, readFromFile);
        if (r != 0 || !frame->interlaced_frame || frame->format == AV_PIX_FMT_VAAPI) {
            return r;
        }
        // An interlaced picture in a stream that did not say so: from here on deinterlaced.
        if (!deinterlacer.Push(frame)) {
            return 0;  // the filter cannot take it: shown woven
        }
        deinterlace = true;
        skipNever = true;
    }
    if (!woven && !(woven = av_frame_alloc())) {
        return AVERROR(ENOMEM);
    }
    for (;;) {
        const int out = deinterlacer.Pull(frame);
        if (out == 0 || out == AVERROR_EOF) {
            return out;
        }
        const int r = ReceiveDecoded(woven, feed, readFromFile);
        if (r == AVERROR_EOF) {
            deinterlacer.Flush();  // the last picture comes out without a successor
            continue;
        }
        if (r != 0) {
            return r;
        }
        if (!deinterlacer.Push(woven)) {
            // Not taken (a format the filter has no code for): shown as it is.
            av_frame_move_ref(frame, woven);
            return 0;
        }
        av_frame_unref(woven);
    }
}

int VideoDecoder::ReceiveDecoded(AVFrame* frame, Feed feed, bool* readFromFile) {
    // A packet that does not decode costs its own picture only: the codec gives its error
    // once, and the pictures of the packets after it may decode. Errors in a row with no
    // packet sent between them are the packets in the codec's threads, at most one each; more
    // than that is a codec that cannot go on.
    const int errorsInFlight = std::max(codec->thread_count, 1) + 1;
    int errorsInARow = 0;
    for (;;) {
        const int r = avcodec_receive_frame(codec, frame);
        if (r < 0 && r != AVERROR(EAGAIN) && r != AVERROR_EOF && r != AVERROR(ENOMEM) &&
            ++errorsInARow <= errorsInFlight) {
            continue;
        }
        if (r != AVERROR(EAGAIN)) {
            return r;  // a frame, a codec that cannot go on, or the codec fully drained
        }
        errorsInARow = 0;
        // Read before looking at the queue: once the flag is seen, every packet is queued.
        bool atEnd = reader.AtEnd();
        if (feed != Feed::File) {
            if (AVPacket* p = reader.Pop(reader.video)) {
                if (WantsPacket(p)) {
                    avcodec_send_packet(codec, p);
                }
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
            // Set per packet: frame threads take the setting with each packet sent. Only a
            // presentation time tells a frame before the target.
            const bool skip = skipBefore && packet->pts != AV_NOPTS_VALUE &&
                              ToSeconds(packet->pts, timeBase) < *skipBefore - kSameTime;
            codec->skip_frame = skip ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
            if (stopFrom && StopBefore(packet)) {
                reader.DropCurrent();
                return false;  // every packet wanted was sent: the caller drains the codec
            }
            if (!WantsPacket(packet)) {
                reader.DropCurrent();
                continue;
            }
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

VelaAVFrameWrap VideoDecoder::FinishFrame(const VelaAVFrameWrap& decoded, double seconds) {
    AVFrame* source = decoded.GetFrame();
    if (source->format == AV_PIX_FMT_VAAPI) {
        if (!hardwareFrame) {
            return VelaAVFrameWrap();
        }
        av_frame_unref(hardwareFrame);
        hardwareFrame->format = AV_PIX_FMT_NV12;
        if (av_hwframe_transfer_data(hardwareFrame, source, 0) != 0) {
            return VelaAVFrameWrap();  // a picture that stayed on the device is not delivered
        }
        av_frame_copy_props(hardwareFrame, source);
        source = hardwareFrame;
    }
    VelaAVFrameWrap out = converter.Convert(decoded, source);
    if (AVFrame* f = out.GetFrame()) {
        // The picture's time (corrected where its stamp was missing or went back), in the
        // stream's units, as the frame's users read it.
        f->best_effort_timestamp =
            std::llround(seconds * timeBase.den / static_cast<double>(timeBase.num));
    }
    return out;
}

// ---- Playback ----

bool VideoDecoder::DecodeVideoFrame(double* seconds, VelaAVFrameWrap* frame) {
    if (!frame) {
        return false;
    }
    // `codec` is read under the lock: a stopping seek on the reading thread swaps it.
    std::lock_guard<std::mutex> lock(codecLock);
    if (!codec) {
        return false;
    }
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
