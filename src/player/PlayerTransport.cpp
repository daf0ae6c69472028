// Seeks and steps through the frame cache, request supersession, and the transport settings.
//
// A seek or step whose frame is kept is served from the cache: the decoder is not touched and
// is marked out of position, and Reposition seeks it back (showing nothing) before it next
// decodes for playback or a step. A step back across a key frame decodes the group of
// pictures before it (DecodeBefore) into the cache and is then served from there, as are the
// steps back that follow.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "decoder/ClipDecoder.h"
#include "player/Player.h"

void Player::SetFrameCacheLimit(int megabytes) {
    if (megabytes < 0) {
        return;
    }
    frameCache.SetLimit(static_cast<int64_t>(megabytes) * 1024 * 1024);
}

void Player::SetMaxFrameRate(double fps) {
    if (!std::isfinite(fps) || fps < 0) {
        return;
    }
    maxFrameRate = fps;
}

bool Player::RequestSuperseded() {
    if (!running) {
        return true;  // shutting down: stop decoding at once
    }
    if (transport.Prefetching()) {
        return requestSerial.load() != prefetchSerial;
    }
    return transport.RunsCommand() && seekSerial.load() != commandSerial;
}

bool Player::NewerSeekTarget(double* target) {
    if (!transport.RunsCommand()) {
        return false;
    }
    // A seek to the last frame before a time (a step back over a cut) runs on its own.
    return frontSeek.Peek(CurrentEntry().entry, target);
}

bool Player::AcceptNewerSeek(double target) {
    uint64_t serial = 0;
    if (!frontSeek.Take(CurrentEntry().entry, target, &serial)) {
        return false;
    }
    // The running command is now that seek: a later request supersedes it.
    commandSerial = serial;
    return true;
}

bool Player::WantsPassedFrames() {
    return frameCache.Enabled();
}

void Player::OnFramePassed(double seconds, double previous, const VelaAVFrameWrap& frame) {
    // Only the worker's own decoder reports here (a decoder being prepared reports elsewhere).
    ClipDecoder* d = playing;
    if (!d) {
        return;
    }
    frameCache.Put(d, seconds, frame);
    frameCache.Link(d, previous, seconds);
    if (seconds >= fillLimit) {
        lastPassedAfter = seconds;
        passedAfter = true;
        return;
    }
    lastPassedTime = seconds;
    passedAny = true;
}

void Player::CacheShown(ClipDecoder* decoder, double t, const VelaAVFrameWrap& frame) {
    if (!decoder || !frameCache.Enabled()) {
        return;
    }
    frameCache.SetPlayhead(decoder, t);
    frameCache.Put(decoder, t, frame);
    double previous = 0;
    if (decoder->PreviousFrameTime(t, &previous)) {
        frameCache.Link(decoder, previous, t);
    }
    const double rate = clockRate.load();
    if (!paused && rate > 0) {
        frameCache.DropBefore(decoder, t - kPlayedWindow * std::max(1.0, rate));
    }
}

void Player::LinkDelivered(ClipDecoder* decoder) {
    if (!frameCache.Enabled()) {
        return;
    }
    const double t = lastShownTime;
    double previous = 0;
    if (decoder->PreviousFrameTime(t, &previous)) {
        frameCache.Link(decoder, previous, t);
    }
}

void Player::ShowCached(ClipDecoder* decoder, double t, const VelaAVFrameWrap& frame) {
    ++framesFromCache;
    {
        TransportScope pass(transport, TransportCommand::ServeCached);
        OnVideoFrame(t, frame);
    }
    shownAt = std::chrono::steady_clock::now();
    frameCache.SetPlayhead(decoder, t);
    outOfPosition = decoder;
    outOfPositionTime = t;
}

void Player::Reposition(ClipDecoder* decoder) {
    if (!decoder || decoder != outOfPosition) {
        return;
    }
    outOfPosition = nullptr;
    stoppedFillDecoder = nullptr;
    videoAtDecoder = nullptr;
    decoder->RecyclePackets();
    ResetAudio();
    FeedFrom(decoder, CurrentEntry(), outOfPositionTime);
    endOfFileReached = false;
    // The frame is on show already: the seek only puts the decoder (and its sound) back there.
    bool delivered = false;
    {
        TransportScope pass(transport, TransportCommand::Reposition);
        delivered = decoder->SeekAndDecode(outOfPositionTime, outOfPositionTime);
    }
    if (delivered) {
        LinkDelivered(decoder);
        stoppedDecoder = nullptr;
    } else if (RequestSuperseded()) {
        // Stopped by a newer request somewhere on its way: still out of position.
        outOfPosition = decoder;
    }
}

bool Player::SeekInEntry(ClipDecoder* decoder, double time) {
    double t = 0;
    VelaAVFrameWrap frame;
    if (frameCache.Enabled() && frameCache.FindForSeek(decoder, time, &t, &frame)) {
        ShowCached(decoder, t, frame);
        return true;
    }
    ForgetPosition(decoder);
    // Paused, the seek shows its frame as soon as the packets it needs are decoded, the next
    // frames go into the cache, and the decoder is sought again for what follows (while idle,
    // or when playing starts).
    const bool stop = pauseRequested && frameCache.Enabled();
    if (stop && seekCodecDecoder != decoder) {
        ReleaseSeekCodec();  // one decoder at a time holds the extra codec
        seekCodecDecoder = decoder;
    }
    // Paused seeks that come faster than they decode (once one was stopped by a newer request)
    // show the nearest frame they can: the key frame of the target's group first, decoded
    // alone; when that is on show already, or a newer request has not come meanwhile, the seek
    // goes on to its frame, and shows the last frame it decoded if a newer one stops it.
    const Current entry = CurrentEntry();
    // The first seek on a decoder just opened, paused, onto a key frame (a clip's first picture,
    // as when a file is added): that frame is decoded alone and drained, so it comes after its
    // own decode rather than after the packets that the frame threads take in first.
    const bool fresh = decoder == freshDecoder;
    freshDecoder = nullptr;
    double key = 0;
    if (stop && fresh && entry.valid && decoder->ShowKeyFrame(time, time, -HUGE_VAL, &key)) {
        shownAt = std::chrono::steady_clock::now();
        stoppedDecoder = decoder;
        stoppedTime = key;
        outOfPosition = decoder;
        outOfPositionTime = key;
        return true;
    }
    if (stop && dragging && entry.valid &&
        std::chrono::steady_clock::now() < draggedAt + kDragPause) {
        if (decoder->ShowKeyFrame(time, entry.startTime, lastShownTime, &key)) {
            shownAt = std::chrono::steady_clock::now();
            stoppedDecoder = decoder;
            stoppedTime = key;
            outOfPosition = decoder;
            outOfPositionTime = key;
            if (RequestSuperseded() || std::abs(key - time) < 1e-6) {
                return true;
            }
        }
    }
    ClipDecoder::Interim interim;
    interim.from = entry.startTime;
    interim.onShow = lastShownTime;
    const bool delivered =
        decoder->SeekAndDecode(time, time, stop, stop && entry.valid ? &interim : nullptr);
    // Stopped by a newer request before its frame: seeks come faster than they decode.
    dragging = stop && (!delivered || interim.shown) && RequestSuperseded();
    draggedAt = std::chrono::steady_clock::now();
    if (delivered) {
        LinkDelivered(decoder);
        shownAt = std::chrono::steady_clock::now();
        if (stop) {
            stoppedDecoder = decoder;
            stoppedTime = GetCurrentTime();
            outOfPosition = decoder;
            outOfPositionTime = GetCurrentTime();
        }
    }
    return delivered;
}

void Player::PrepareSeekCodec(ClipDecoder* decoder) {
    if (!decoder || !paused || !pauseRequested || Reversing() || !frameCache.Enabled()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(commandLock);
        if (!commandQueue.Empty()) {
            return;  // requests first
        }
    }
    if (seekCodecDecoder != decoder) {
        ReleaseSeekCodec();
        seekCodecDecoder = decoder;
    }
    decoder->PrepareSeekCodec();
}

void Player::ReleaseSeekCodec() {
    if (ClipDecoder* d = seekCodecDecoder) {
        seekCodecDecoder = nullptr;
        d->ReleaseSeekCodec();
    }
}

bool Player::StepBackInEntry(ClipDecoder* decoder, int frames) {
    if (!frameCache.Enabled()) {
        Reposition(decoder);
        return decoder->StepBack(frames);
    }
    const double shown = GetCurrentTime();
    double t = shown;
    for (int i = 0; i < frames; ++i) {
        double previous = 0;
        if (!frameCache.Previous(decoder, t, &previous)) {
            // Across a key frame: the group of pictures before it goes into the cache.
            frameCache.SetPlayhead(decoder, t);
            outOfPosition = decoder;
            outOfPositionTime = shown;
            passedAny = false;
            const bool filled = FillBefore(decoder, t, kFillAfter);
            if (RequestSuperseded()) {
                return false;
            }
            if (!filled && t == shown) {
                // The group could not be decoded from the index (a file whose pictures carry
                // no times, or none before t): the decoder steps back on its own, exactly.
                Reposition(decoder);
                return decoder->StepBack(frames);
            }
            if (!filled) {
                break;  // t is the file's first frame
            }
            if (!frameCache.Previous(decoder, t, &previous)) {
                if (!passedAny) {
                    break;
                }
                previous = lastPassedTime;
            }
        }
        t = previous;
    }
    VelaAVFrameWrap frame;
    if (frameCache.Get(decoder, t, &frame)) {
        ShowCached(decoder, t, frame);
        return true;
    }
    // Not kept (a cache too small for one frame): decoded exactly.
    ForgetPosition(decoder);
    const bool delivered = decoder->SeekAndDecode(t, t);
    if (delivered) {
        LinkDelivered(decoder);
    }
    return delivered;
}

void Player::ForgetPosition(const ClipDecoder* decoder) {
    if (outOfPosition == decoder) {
        outOfPosition = nullptr;
    }
    if (stoppedFillDecoder == decoder) {
        stoppedFillDecoder = nullptr;
    }
    if (videoAtDecoder == decoder) {
        videoAtDecoder = nullptr;
    }
    if (prefetchedDecoder == decoder) {
        prefetchedDecoder = nullptr;
    }
    if (stoppedDecoder == decoder) {
        stoppedDecoder = nullptr;
    }
}

void Player::ForgetDecoder(const ClipDecoder* decoder) {
    frameCache.Drop(decoder);
    ForgetPosition(decoder);
    if (seekCodecDecoder == decoder) {
        seekCodecDecoder = nullptr;  // closing frees it
    }
}

bool Player::StepForwardFromCache(ClipDecoder* decoder) {
    if (!frameCache.Enabled()) {
        return false;
    }
    double next = 0;
    VelaAVFrameWrap frame;
    if (!frameCache.Next(decoder, GetCurrentTime(), &next) ||
        !frameCache.Get(decoder, next, &frame)) {
        return false;
    }
    ShowCached(decoder, next, frame);
    return true;
}

void Player::PrefetchBehind(ClipDecoder* decoder) {
    // Only after a seek or step: a plain pause keeps the decoder where playback goes on, so
    // the sound resumes where it stopped.
    if (!decoder || !paused || !pauseRequested || resumeFromPausedClock || Reversing() ||
        !frameCache.Enabled()) {
        return;
    }
    const uint32_t serial = requestSerial.load();
    {
        std::lock_guard<std::mutex> lock(commandLock);
        if (!commandQueue.Empty()) {
            return;
        }
    }
    const double t = GetCurrentTime();
    if (prefetchedDecoder == decoder && prefetchedAt == t) {
        return;  // once per position: a paused player then sleeps
    }
    prefetchedDecoder = decoder;
    prefetchedAt = t;
    // Once the first frames of a fill or seek decode it cannot stop for tens of ms: a request
    // that follows the frame shown at once (a step served from the cache, a key held) is let in
    // first.
    while (std::chrono::steady_clock::now() < shownAt + kRequestGrace) {
        if (requestSerial.load() != serial) {
            prefetchedDecoder = nullptr;  // the next pass takes the request, then this
            return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    if (stoppedDecoder == decoder && outOfPosition == decoder && t == stoppedTime) {
        // Still on the frame a seek stopped at: the decoder is sought again first, so that play
        // goes on from it; that seek passes the group before the playhead into the cache on its
        // way. (Once steps moved on, the fill below comes first: it goes on where a request
        // stopped it, while a seek starts again.)
        bool stopped = false;
        {
            TransportScope prefetch(transport, TransportCommand::Prefetch);
            prefetchSerial = serial;
            Reposition(decoder);
            stopped = RequestSuperseded();
        }
        if (stopped) {
            outOfPosition = decoder;
            outOfPositionTime = t;
            return;
        }
    }
    // The earliest frame kept before the playhead, following the order links. A second of
    // kept frames behind the playhead is enough: the next group is decoded when the steps
    // come nearer.
    double earliest = t;
    double previous = 0;
    for (int i = 0; i < 4096 && frameCache.Previous(decoder, earliest, &previous) &&
                    frameCache.Has(decoder, previous);
         ++i) {
        earliest = previous;
    }
    if (t - earliest >= kPrefetchReach) {
        return;
    }
    if (outOfPosition != decoder) {
        outOfPosition = decoder;
        outOfPositionTime = t;
    }
    frameCache.SetPlayhead(decoder, t);
    TransportScope prefetch(transport, TransportCommand::Prefetch);
    prefetchSerial = serial;
    FillBefore(decoder, earliest);
    if (!RequestSuperseded()) {
        // Back to the playhead, so that a step forward or play goes on from the decoder at
        // once; stopped by a request, it is left for later.
        Reposition(decoder);
        if (RequestSuperseded()) {
            outOfPosition = decoder;
            outOfPositionTime = t;
        }
    }
}

bool Player::FillBefore(ClipDecoder* decoder, double before, int after) {
    const bool resume = stoppedFillDecoder == decoder && stoppedFillBefore == before;
    stoppedFillDecoder = nullptr;
    videoAtDecoder = nullptr;
    stoppedDecoder = nullptr;  // the fill seeks the decoder itself
    fillLimit = before;
    passedAfter = false;
    const bool filled = decoder->DecodeBefore(before, resume, after);
    fillLimit = std::numeric_limits<double>::infinity();
    if (RequestSuperseded()) {
        stoppedFillDecoder = decoder;
        stoppedFillBefore = before;
        return filled;
    }
    double known = 0;
    if (filled && decoder->PreviousFrameTime(before, &known)) {
        frameCache.Link(decoder, known, before);
        videoAtDecoder = decoder;
        videoAtTime = passedAfter ? lastPassedAfter : before;
    }
    return filled;
}

void Player::PositionForStep(ClipDecoder* decoder) {
    if (outOfPosition == decoder && videoAtDecoder == decoder && videoAtTime == GetCurrentTime()) {
        // The sound read on the way was dropped; the step resets the device as it reads on.
        outOfPosition = nullptr;
    } else {
        Reposition(decoder);
    }
    videoAtDecoder = nullptr;
}
