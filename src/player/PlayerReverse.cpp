// Reverse play: the worker decodes the entry group by group behind the playhead (seek to the
// key frame before, decode forward to where the frames held begin) and the clock hands the
// frames out newest first at the rate. Sound is silent. At the entry's start the run goes on
// at the end of the previous entry; at the programme's start it pauses.
#include <algorithm>
#include <cmath>

#include "decoder/ClipDecoder.h"
#include "player/Player.h"

namespace {
// As forwards: frames closer than this (times the rate) to the last one are skipped.
constexpr double kMinFrameSpacing = 0.0333333333 - 0.001;
// Frame times of one stream are at least this far apart.
constexpr double kTimeEpsilon = 1e-6;
// The first segment's seek already lands on the key frame at or before the position; later
// ones seek a little before the key frame the frames held begin with.
constexpr double kBeforeKeyFrame = 0.001;
}  // namespace

void Player::BeginReverse() {
    const Current c = CurrentEntry();
    ClipDecoder* decoder = playing;  // the worker's decoder for the current entry
    if (Reversing() && c.valid && c.index == reverse.index && decoder == reverse.decoder) {
        // Resumed after a pause: the frames held go on, and a segment the pause stopped is
        // decoded again.
        if (reverse.abandoned) {
            reverse.abandoned = false;
            SetFlag(ReverseWanted);
        }
        return;
    }
    EndReverse();
    if (!c.valid || !decoder) {
        return;
    }
    reverse.index = c.index;
    reverse.decoder = decoder;
    reverse.entryStart = c.startTime;
    reverse.upTo = c.fileTime;  // the frame at the position is the run's first
    reverse.seekFrom = c.fileTime;
    reverse.decoderMoved = true;
    reverse.abandoned = false;
    bool last = false;
    bool abandoned = false;
    std::vector<ReverseFrames::Frame> first = DecodeReverseSegment(&last, &abandoned);
    reverseFrames.Start(std::move(first), last);
    reverseActive = true;
    if (abandoned) {
        // A request came meanwhile: the run starts empty and asks for its first segment again.
        reverseFrames.MarkAsked();
        SetFlag(ReverseWanted);
    }
}

void Player::EndReverse() {
    reverseActive = false;
    reverseFrames.Clear();
    ClearFlag(ReverseWanted);
}

bool Player::RequestWaiting() {
    if (pauseRequested != paused) {
        return true;
    }
    std::lock_guard<std::mutex> lock(commandLock);
    return !commandQueue.Empty();
}

std::vector<ReverseFrames::Frame> Player::DecodeReverseSegment(bool* last, bool* abandoned) {
    std::vector<ReverseFrames::Frame> segment;
    *last = false;
    *abandoned = false;
    const double lowest = reverse.entryStart - kTimeEpsilon;
    double from = reverse.seekFrom;
    for (int attempt = 0; attempt < 4; ++attempt) {
        double first = 0;
        bool below = false;
        const bool decoded = reverse.decoder->DecodeSpan(
            from, reverse.upTo,
            [&](double t, const VelaAVFrameWrap& frame) {
                if (t < lowest) {
                    below = true;  // before the entry: not shown, and the entry's start is in
                } else {
                    segment.push_back({t, frame, false});
                }
                // A request for the worker (a pause, a seek, a step) stops the decode.
                if (RequestWaiting()) {
                    *abandoned = true;
                    return false;
                }
                return true;
            },
            &first);
        if (*abandoned) {
            return {};
        }
        if (!decoded) {
            *last = true;  // nothing decodes here: the entry has nothing older to show
            break;
        }
        if (below || first <= reverse.entryStart + kTimeEpsilon) {
            *last = true;
        }
        if (!segment.empty() || *last) {
            break;
        }
        // The seek landed past the frames wanted (a key frame after them, or the file's first
        // frame): look further back, and give up at the start of the file.
        from -= static_cast<double>(1 << attempt);
        if (attempt == 3) {
            *last = true;
        }
    }
    std::stable_sort(segment.begin(), segment.end(),
                     [](const ReverseFrames::Frame& a, const ReverseFrames::Frame& b) {
                         return a.time < b.time;
                     });
    if (!segment.empty()) {
        reverse.upTo = segment.front().time - kTimeEpsilon;
        reverse.seekFrom = segment.front().time - kBeforeKeyFrame;
    }
    return segment;
}

void Player::ServiceReverse() {
    if (!TestAndClear(ReverseWanted)) {
        return;
    }
    bool last = false;
    bool abandoned = false;
    std::vector<ReverseFrames::Frame> segment = DecodeReverseSegment(&last, &abandoned);
    if (abandoned) {
        // The segment is still asked for: decoded again when the run goes on (a command
        // batch ends the run instead).
        reverse.abandoned = true;
        return;
    }
    // The clock found no frame while this segment was decoded: it runs again from here.
    if (reverseFrames.AddOlder(std::move(segment), last) && !paused &&
        ReverseTick(Arm::Yes, Resync::Yes) == Tick::EntryEnded) {
        QueueApc<ReversePreviousClip>();
    }
}

bool Player::SkipReverseFrame(double t, double clock) const {
    if (dropLateFrames && !(t < clock)) {
        return true;  // not earlier than the clock
    }
    return !(lastShownTime - t > kMinFrameSpacing * std::abs(clockRate.load()));
}

Player::Tick Player::ReverseTick(Arm arm, Resync resync) {
    const int64_t now = platform::Now100ns();
    const double clock = ClockTime(now);
    ReverseFrames::Frame frame;
    for (;;) {
        bool request = false;
        const ReverseFrames::Take take = reverseFrames.TakeNewest(&frame, &request);
        if (request) {
            SetFlag(ReverseWanted);
            wakeEvent.set();
        }
        if (take == ReverseFrames::Take::Waiting) {
            return Tick::NoFrame;  // the worker runs the clock when the segment comes
        }
        if (take == ReverseFrames::Take::Ended) {
            return Tick::EntryEnded;
        }
        MovePosition(frame.time);
        // The entry's oldest frame is always shown, as the last frame of an entry is forwards.
        if (resync == Resync::Yes || frame.oldest || !SkipReverseFrame(frame.time, clock)) {
            break;
        }
    }
    lastShownTime = frame.time;
    HandOn(frame.frame);
    if (arm == Arm::Yes) {
        ArmFor(frame.time, now, resync);
    }
    return Tick::HandedOn;
}

void Player::RepositionAfterReverse(ClipDecoder* decoder) {
    if (!reverse.decoderMoved || decoder != reverse.decoder) {
        return;
    }
    // Reverse play left the decoder where its last segment ended and its step history empty:
    // it is sought to the frame at the position first.
    reverse.decoderMoved = false;
    const double t = GetCurrentTime();
    decoder->RecyclePackets();
    ResetAudio();
    endOfFileReached = false;
    decoder->SeekAndDecode(t, t);
}

void Player::ReversePreviousClip(void* p) {
    auto* self = static_cast<Player*>(p);
    const Current c = self->CurrentEntry();
    if (c.previous >= 0) {
        self->GoVideoTime(c.previous, self->EntryAt(c.previous).endTime);
    } else if (c.valid) {
        self->Pause();  // the start of the programme is the end of reverse play
    }
}
