// Seeking and stepping: landings at or before a target, the step-back history, reverse spans.
#include "decoder/VideoDecoder.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include "decoder/DecodeTimes.h"
#include "decoder/StreamTime.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
}

// ---- Seeking and stepping ----

void VideoDecoder::FlushCodecs() {
    avcodec_flush_buffers(codec);
    deinterlacer.Reset();
    needKeyPicture = codec->codec_id == AV_CODEC_ID_THEORA || codec->codec_id == AV_CODEC_ID_VP3;
    drained = false;
    havePrevious = false;
    audio.Flush();
}

bool VideoDecoder::Land(double target, VelaAVFrameWrap& decoded, double* firstTime) {
    const double first = firstPictureTime ? *firstPictureTime : streamStart;
    constexpr size_t kTries = std::size(kEarlierBy);
    for (size_t attempt = 0; attempt <= kTries; ++attempt) {
        const bool fromStart = attempt == kTries;
        if (!fromStart) {
            const double at = target - kEarlierBy[attempt];
            // Nothing lies before the first picture, and a file whose pictures carry no
            // times can only be counted from its start.
            if (seekFromStartOnly || at <= first + kSameTime || (attempt > 0 && at < streamStart)) {
                attempt = kTries - 1;
                continue;
            }
            if (!reader.SeekBackward(streamIndex, timeBase, at)) {
                continue;
            }
        } else if (!reader.SeekToStart(streamIndex)) {
            return false;
        }
        FlushCodecs();
        history.clear();
        reader.Drop(reader.audio);  // sound kept by an earlier try is from the wrong place
        // Frames are skipped from the landing on (at many threads it sends a second of
        // packets before its first picture comes), except on the way to the file's first
        // picture, which is seen whole.
        std::optional<double> skip;
        if (fromStart) {
            std::swap(skip, skipBefore);
        }
        bool fromFile = false;
        const int received = ReceiveVideo(decoded.GetFrame(), Feed::File, &fromFile);
        if (fromStart) {
            std::swap(skip, skipBefore);
        }
        if (received != 0) {
            if (fromStart) {
                return false;
            }
            continue;  // landed at the end of the file
        }
        bool stamped = false;
        const double t = PictureTime(decoded.GetFrame(), &stamped);
        if (fromStart) {
            firstPictureTime = t;
            *firstTime = t;
            return true;
        }
        if (!stamped) {
            seekFromStartOnly = true;  // no telling where this is
            attempt = kTries - 1;
            continue;
        }
        if (t <= target + kSameTime || (firstPictureTime && t <= *firstPictureTime + kSameTime)) {
            *firstTime = t;
            return true;
        }
    }
    return false;
}

bool VideoDecoder::SeekLocked(double target, double minimum, bool* endOfFile, bool stopAtTarget,
                              Interim* interim) {
    if (!codec || !reader.CanRead()) {
        // A decoder that can give no frame is at its end wherever it is sought, so the
        // programme moves past its entry instead of waiting for frames that never come.
        *endOfFile = true;
        return false;
    }
    VelaAVFrameWrap decoded(VelaAVFrameWrap::kBlankFrame);
    if (!decoded.GetFrame()) {
        return false;
    }
    // A stopping seek in software decodes on its own codec, with more frame threads than
    // cores. The playback codec is left as it stands (a fill stopped by this request may still
    // hold its threads: a flush would wait for them) until the seek that must come before it
    // decodes on flushes it. While that codec is not open (PrepareSeekCodec: starting its
    // threads takes tens of ms), the seek decodes on the playback codec.
    AVCodecContext* const playback = codec;
    const bool ownCodec = stopAtTarget && !hardwareFrame && seekCodec;
    if (ownCodec) {
        codec = seekCodec;
    }
    // The sound from the delivered frame on is kept for playback after the seek (the codec's
    // reordering and frame threads read some way past that frame).
    keepAudioFrom = minimum;
    const bool passing = owner->WantsPassedFrames() && !converter.Converts();
    stopFrames.clear();
    if (stopAtTarget) {
        stopFrom = minimum;
        // The frames after it are worth waiting for only when the owner keeps them.
        // bwdif makes a picture from its successor too: one more for interlaced streams.
        stopWanted = (owner->WantsPassedFrames() ? 1 + kSettledAfterStop : 1) + LookAhead();
    }
    Picture picture;
    double first = 0;
    // Frames before the target that no other frame refers to are not decoded when the frames
    // passed over go nowhere, nor in a stopping seek except in its last kSkipWindow, whose
    // frames go to the owner. At fifteen threads a 1080p seek is bound by its chain of
    // referenced frames and gains about a tenth; on one thread about a third.
    if (!skipNever && (!passing || stopAtTarget)) {
        skipWindow = passing ? kSkipWindow : 0.0;
        skipBefore = minimum - skipWindow;
        untimedWhileSkipping = false;
    }
    if (Land(target, decoded, &first)) {
        picture = NextPicture(Feed::File, minimum, decoded, first);
        if (skipBefore && untimedWhileSkipping && !picture.superseded) {
            // Pictures without a time stamp are timed from the one before, which a skipped
            // picture leaves wrong: this file's seeks decode every frame, this one again (to
            // the target it last had, should it have taken over a newer seek's).
            skipNever = true;
            const double aim = *skipBefore + skipWindow;
            skipBefore.reset();
            codec->skip_frame = AVDISCARD_DEFAULT;
            picture = Picture{};
            stopFrames.clear();
            if (stopFrom) {
                stopFrom = aim;
            }
            if (Land(aim > minimum ? aim : target, decoded, &first)) {
                picture = NextPicture(Feed::File, aim, decoded, first);
            }
        }
    }
    keepAudioFrom.reset();
    const bool decodedAny = !history.empty();
    if (skipBefore) {
        codec->skip_frame = AVDISCARD_DEFAULT;
        // The history has gaps before skipBefore: steps back rebuild it.
        const double from = *skipBefore - kSameTime;
        history.erase(history.begin(), std::find_if(history.begin(), history.end(),
                                                    [from](double t) { return t >= from; }));
        skipBefore.reset();
    }
    bool delivered = false;
    if (!picture.superseded) {
        // The video does not decode here: no frame came at all, or none for a target well
        // inside the time the file says it lasts (past its last frame no frame is expected).
        const AVFormatContext* demuxer = reader.Demuxer();
        const double fileEnd = demuxer && demuxer->duration > 0
                                   ? static_cast<double>(demuxer->duration) / AV_TIME_BASE
                                   : 0.0;
        undecodable.store(!picture.frame.GetFrame() && (!decodedAny || minimum < fileEnd - 0.5),
                          std::memory_order_relaxed);
        if (!picture.frame.GetFrame() || reader.AtEnd()) {
            *endOfFile = true;
        }
        if (picture.frame.GetFrame()) {
            owner->OnVideoFrame(picture.seconds, picture.frame);
            delivered = true;
            if (stopFrom) {
                PassSettledFrames(picture.seconds);
            }
        }
    } else if (interim && picture.left && !untimedWhileSkipping && *picture.left < minimum &&
               ShowsAsInterim(*interim, *picture.left)) {
        // Stopped on its way: the last frame decoded (whole, its references decoded) is the
        // nearest to the target this seek can show.
        const VelaAVFrameWrap finished = FinishFrame(decoded, *picture.left);
        if (finished.GetFrame()) {
            owner->OnVideoFrame(*picture.left, finished);
            interim->shown = true;
            delivered = true;
        }
    }
    // (A newer request that took over delivers nothing and reports no end of file.)
    stopFrom.reset();
    if (ownCodec) {
        codec = playback;
        drained = false;
        havePrevious = false;
    }
    return delivered;
}

bool VideoDecoder::ShowKeyFrame(double target, double earliest, double notAt, double* shown) {
    std::lock_guard<std::mutex> lock(codecLock);
    // On the stopping seeks' codec when open (as a stopping seek).
    if (!codec || !reader.CanRead() || hardwareFrame || seekFromStartOnly || skipNever ||
        !reader.SeekBackward(streamIndex, timeBase, target)) {
        return false;
    }
    AVCodecContext* const playback = codec;
    if (seekCodec) {
        codec = seekCodec;
    }
    FlushCodecs();
    history.clear();
    reader.Drop(reader.audio);
    codec->skip_frame = AVDISCARD_DEFAULT;
    // The first video packet read is the key frame landed on: sent alone and drained, it comes
    // out after its own decode, without the packets frame threads would want first.
    bool sent = false;
    while (!sent && reader.ReadPacket()) {
        const AVPacket* packet = reader.Current();
        if (packet->stream_index != streamIndex) {
            reader.DropCurrent();
            continue;
        }
        const bool key = (packet->flags & AV_PKT_FLAG_KEY) && packet->pts != AV_NOPTS_VALUE;
        const double t = key ? ToSeconds(packet->pts, timeBase) : 0.0;
        if (key && std::abs(t - notAt) < kSameTime) {
            *shown = t;  // on show already: not decoded again
            reader.DropCurrent();
            break;
        }
        sent = key && t <= target + kSameTime && t >= earliest - kSameTime &&
               avcodec_send_packet(codec, packet) == 0;
        reader.DropCurrent();
        if (!sent) {
            break;
        }
    }
    bool delivered = false;
    if (sent) {
        avcodec_send_packet(codec, nullptr);
        drained = true;
        VelaAVFrameWrap decoded(VelaAVFrameWrap::kBlankFrame);
        bool stamped = false;
        if (decoded.GetFrame() && avcodec_receive_frame(codec, decoded.GetFrame()) == 0) {
            const double t = PictureTime(decoded.GetFrame(), &stamped);
            if (stamped && t <= target + kSameTime && t >= earliest - kSameTime) {
                const VelaAVFrameWrap finished = FinishFrame(decoded, t);
                if (finished.GetFrame()) {
                    history.push_back(t);
                    owner->OnVideoFrame(t, finished);
                    *shown = t;
                    delivered = true;
                }
            }
        }
    }
    FlushCodecs();
    codec = playback;
    drained = false;
    havePrevious = false;
    return delivered;
}

bool VideoDecoder::StopBefore(const AVPacket* packet) {
    if (stopFrames.size() >= stopWanted && packet->dts != AV_NOPTS_VALUE &&
        ToSeconds(packet->dts, timeBase) > stopFrames.back() + kSameTime) {
        return true;
    }
    if (packet->pts == AV_NOPTS_VALUE) {
        return false;
    }
    const double shown = ToSeconds(packet->pts, timeBase);
    if (shown >= *stopFrom - kSameTime) {
        stopFrames.insert(std::upper_bound(stopFrames.begin(), stopFrames.end(), shown), shown);
        if (stopFrames.size() > stopWanted) {
            stopFrames.pop_back();
        }
    }
    return false;
}

void VideoDecoder::PassSettledFrames(double delivered) {
    const size_t ahead = LookAhead();
    if (stopWanted <= 1 + ahead || stopFrames.size() <= ahead) {
        return;
    }
    double previous = delivered;
    for (;;) {
        // A wrapper per frame: without a scaler the frame passed on is the decode target.
        VelaAVFrameWrap decoded(VelaAVFrameWrap::kBlankFrame);
        bool fromFile = false;
        if (!decoded.GetFrame() || ReceiveVideo(decoded.GetFrame(), Feed::File, &fromFile) != 0) {
            return;
        }
        bool stamped = false;
        const double t = PictureTime(decoded.GetFrame(), &stamped);
        // Only frames whose every predecessor was sent follow on without a gap.
        // The last frame noted only completes the one before it (interlaced streams); more
        // may be noted while the codec reads on.
        const double last = stopFrames[stopFrames.size() - 1 - ahead];
        if (!stamped || !(t > previous) || t > last + kSameTime ||
            decoded.GetFrame()->format == AV_PIX_FMT_VAAPI) {
            return;
        }
        history.push_back(t);
        const VelaAVFrameWrap finished = FinishFrame(decoded, t);
        if (!finished.GetFrame()) {
            return;
        }
        owner->OnFramePassed(t, previous, finished);
        previous = t;
    }
}

bool VideoDecoder::ShowsAsInterim(const Interim& interim, double t) const {
    return t >= interim.from - kSameTime && std::abs(t - interim.onShow) >= kSameTime;
}

bool VideoDecoder::SeekAndDecode(double target, double minimum, bool stopAtTarget,
                                 Interim* interim) {
    bool endOfFile = false;
    bool delivered;
    {
        std::lock_guard<std::mutex> lock(codecLock);
        delivered = SeekLocked(target, minimum, &endOfFile, stopAtTarget, interim);
    }
    if (endOfFile) {
        owner->OnEndOfFile();
    }
    return delivered;
}

std::optional<std::vector<double>> VideoDecoder::ScanPacketTimes(double from, double first,
                                                                 bool* endOfFile) {
    const double start = firstPictureTime ? *firstPictureTime : streamStart;
    if (seekFromStartOnly || !reader.SeekBackward(streamIndex, timeBase, from)) {
        return std::nullopt;
    }
    FlushCodecs();
    std::vector<double> times;
    bool firstPacket = true;
    bool sawFirst = false;
    for (;;) {
        if (!reader.ReadPacket()) {
            if (sawFirst) {
                return times;  // every packet is in: nothing more follows
            }
            *endOfFile = true;
            return std::nullopt;
        }
        const AVPacket* packet = reader.Current();
        if (packet->stream_index != streamIndex) {
            reader.DropCurrent();
            continue;
        }
        const bool timed = packet->pts != AV_NOPTS_VALUE;
        const double t = timed ? ToSeconds(packet->pts, timeBase) : 0.0;
        // The times are the pictures' only where every packet has one and the demuxer
        // landed on a key frame at or before the aim (or on the file's first picture).
        const bool trusted =
            timed && (!firstPacket || ((packet->flags & AV_PKT_FLAG_KEY) &&
                                       (t <= from + kSameTime || t <= start + kSameTime)));
        // Pictures shown before `first` may follow it in decoding order (the leading pictures
        // of an open group); none follows a packet decoded at or after it, nor, where decoding
        // times are missing, one shown a second after it.
        const double decodedAt =
            packet->dts != AV_NOPTS_VALUE ? ToSeconds(packet->dts, timeBase) : t - 1.0;
        reader.DropCurrent();
        if (!trusted) {
            return std::nullopt;
        }
        firstPacket = false;
        if (decodedAt >= first - kSameTime) {
            return times;
        }
        if (t < first - kSameTime) {
            times.push_back(t);
        } else {
            sawFirst = true;
        }
    }
}

bool VideoDecoder::RebuildHistory(double first, bool* endOfFile) {
    history.clear();
    // From the key frame of the group before `first` where the index tells, else a second back.
    double from = first - 1.0;
    if (!seekFromStartOnly && SeekKeyFrameBefore(first, &from)) {
        from = std::min(from, first - kSameTime);
    }
    bool scanEnded = false;
    std::optional<std::vector<double>> times = ScanPacketTimes(from, first, &scanEnded);
    *endOfFile = *endOfFile || scanEnded;
    if (!times && !scanEnded) {
        // Decoded from an exact seek instead (and only converted where delivered).
        VelaAVFrameWrap decoded(VelaAVFrameWrap::kBlankFrame);
        double t = 0;
        if (!decoded.GetFrame() || !Land(from, decoded, &t)) {
            return false;
        }
        std::vector<double> decodedTimes;
        for (;;) {
            if (t >= first - kSameTime) {
                times = std::move(decodedTimes);
                break;
            }
            decodedTimes.push_back(t);
            bool fromFile = false;
            if (ReceiveVideo(decoded.GetFrame(), Feed::File, &fromFile) != 0) {
                *endOfFile = true;
                break;
            }
            bool stamped = false;
            t = PictureTime(decoded.GetFrame(), &stamped);
        }
    }
    if (!times) {
        return false;  // the file ended before `first`
    }
    history = std::move(*times);
    std::sort(history.begin(), history.end());
    if (history.empty()) {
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
        if (first <= 0 || (firstPictureTime && first <= *firstPictureTime + kSameTime)) {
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

// ---- The group of pictures before a frame ----

bool VideoDecoder::WorthGoingOn(double decoded, double target) {
    if (!(target > decoded)) {
        return false;  // behind: a seek of its own (or a frame kept by the owner)
    }
    AVStream* stream = reader.Stream(streamIndex);
    if (avformat_index_get_entries_count(stream) <= 0) {
        return target - decoded < 1.0;
    }
    const int i =
        av_index_search_timestamp(stream, ToStreamTime(target, timeBase), AVSEEK_FLAG_BACKWARD);
    const AVIndexEntry* e = i >= 0 ? avformat_index_get_entry(stream, i) : nullptr;
    // Index times may be decoding times, a little before the key frame's own: the key frame
    // found lies at or before its entry's time plus that, and a seek would start there.
    return !e || ToSeconds(e->timestamp, timeBase) <= decoded;
}

bool VideoDecoder::PeekVideoPacketTime(double* seconds) {
    while (reader.ReadPacket()) {
        const AVPacket* packet = reader.Current();
        const bool video = packet->stream_index == streamIndex;
        const bool timed = video && PacketTimestamp(packet) != AV_NOPTS_VALUE;
        if (timed) {
            *seconds = ToSeconds(PacketTimestamp(packet), timeBase);
        }
        reader.DropCurrent();
        if (video) {
            return timed;
        }
    }
    return false;
}

bool VideoDecoder::SeekKeyFrameBefore(double t, double* keyTime) {
    AVStream* stream = reader.Stream(streamIndex);
    // Candidate seek positions, nearest first; each is taken when the key frame it lands on
    // comes before t (its first packet's time tells).
    std::vector<int64_t> candidates;
    if (avformat_index_get_entries_count(stream) > 0) {
        int i = av_index_search_timestamp(stream, ToStreamTime(t, timeBase), AVSEEK_FLAG_BACKWARD);
        for (int found = 0; i >= 0 && found < 3; --i) {
            const AVIndexEntry* e = avformat_index_get_entry(stream, i);
            if (e && (e->flags & AVINDEX_KEYFRAME)) {
                candidates.push_back(e->timestamp);
                ++found;
            }
        }
    }
    for (double back : {1.0, 2.0, 4.0, 8.0}) {
        candidates.push_back(ToStreamTime(t - back, timeBase));
    }
    for (const int64_t position : candidates) {
        double key = 0;
        if (!reader.SeekBackwardTo(streamIndex, position) || !PeekVideoPacketTime(&key)) {
            continue;
        }
        if (key < t - kSameTime) {
            if (keyTime) {
                *keyTime = key;
            }
            return reader.SeekBackwardTo(streamIndex, position);
        }
    }
    return false;
}

bool VideoDecoder::DecodeBeforeLocked(double before, bool resume, int after) {
    if (!codec || !reader.CanRead() || seekFromStartOnly) {
        return false;
    }
    if (!resume) {
        if (!SeekKeyFrameBefore(before)) {
            return false;
        }
        FlushCodecs();
        history.clear();
    }
    VelaAVFrameWrap decoded(VelaAVFrameWrap::kBlankFrame);
    if (!decoded.GetFrame()) {
        return false;
    }
    bool passed = resume;
    int beyond = 0;  // frames passed after `before`
    bool reached = false;
    for (;;) {
        if (owner->RequestSuperseded()) {
            return reached && passed;
        }
        bool readFromFile = false;
        if (ReceiveVideo(decoded.GetFrame(), Feed::File, &readFromFile) != 0) {
            return passed;
        }
        bool stamped = false;
        const double t = PictureTime(decoded.GetFrame(), &stamped);
        const double previous =
            history.empty() ? std::numeric_limits<double>::quiet_NaN() : history.back();
        history.push_back(t);
        if (!(t < before - kSameTime)) {
            reached = true;
            if (t > before + kSameTime && beyond < after) {
                ++beyond;
                const VelaAVFrameWrap finished = FinishFrame(decoded, t);
                if (finished.GetFrame()) {
                    owner->OnFramePassed(t, previous, finished);
                }
            }
            if (beyond >= after) {
                return passed;
            }
            continue;
        }
        const VelaAVFrameWrap finished = FinishFrame(decoded, t);
        if (finished.GetFrame()) {
            owner->OnFramePassed(t, previous, finished);
            passed = true;
        }
    }
}

bool VideoDecoder::DecodeBefore(double before, bool resume, int after) {
    std::lock_guard<std::mutex> lock(codecLock);
    return DecodeBeforeLocked(before, resume, std::max(after, 0));
}

bool VideoDecoder::PreviousFrameTime(double t, double* previous) {
    std::lock_guard<std::mutex> lock(codecLock);
    for (size_t i = history.size(); i-- > 1;) {
        if (history[i] == t) {
            *previous = history[i - 1];
            return true;
        }
    }
    return false;
}
