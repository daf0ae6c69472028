// Reverse play: the worker decodes the entry group by group behind the playhead (seek to the
// key frame before, decode forward to where the frames held begin) and the clock hands the
// frames out newest first at the rate. Sound is silent. At the entry's start the run goes on
// at the end of the previous entry; at the programme's start it pauses.
//
// With the frame cache on, the frames it keeps just behind the playhead are taken from it
// without decoding, and the frames the run holds count against the cache's limit: the cache
// makes room for them, and a group of pictures larger than the room left is held in parts,
// its newest frames first (each part decoded from the group's key frame). Each frame the clock
// takes from the run goes into the cache, so steps and seeks where reverse play passed find
// it.
#include <algorithm>
#include <cmath>

#include "decoder/ClipDecoder.h"
#include "player/Player.h"

namespace {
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
    ForgetPosition(decoder);  // the run moves the decoder; RepositionAfterReverse seeks it back
    reverse.index = c.index;
    reverse.decoder = decoder;
    reverse.entryStart = c.startTime;
    reverse.entryEnd = c.endTime;
    reverse.upTo = c.fileTime;  // the frame at the position is the run's first
    reverse.seekFrom = c.fileTime;
    reverse.decoderMoved = true;
    reverse.abandoned = false;
    reverse.haveOldest = false;
    bool last = false;
    bool abandoned = false;
    std::vector<ReverseFrames::Frame> first = DecodeReverseSegment(&last, &abandoned);
    if (!first.empty()) {
        // The clock starts at the run's first frame, the last at or before the position (a
        // seek's target between two frames, or an entry's end at a cut), which is then shown
        // at once, as the first frame of an entry is forwards.
        MovePosition(first.back().time);
    }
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

bool Player::ReverseSegmentFromCache(int64_t room, std::vector<ReverseFrames::Frame>* segment,
                                     bool* last) {
    if (!frameCache.Enabled()) {
        return false;
    }
    ClipDecoder* decoder = reverse.decoder;
    const double lowest = reverse.entryStart - kTimeEpsilon;
    // The newest frame wanted: the one at the position to begin with, then the one the cache
    // knows came just before the oldest frame held.
    double t = reverse.upTo;
    if (reverse.haveOldest && !frameCache.Previous(decoder, reverse.oldest, &t)) {
        return false;
    }
    // At the entry's end (reverse play coming back over a cut) the frame there was cut away:
    // the run begins with the one before it.
    if (!(t < reverse.entryEnd) && !frameCache.Previous(decoder, t, &t)) {
        return false;
    }
    int64_t bytes = 0;
    VelaAVFrameWrap frame;
    while (t >= lowest && frameCache.Get(decoder, t, &frame)) {
        const int64_t size = FrameCache::BytesOf(frame);
        bytes += size;
        if (!segment->empty() && bytes + size > room) {
            break;
        }
        segment->push_back({t, std::move(frame), false});
        double previous = 0;
        if (!frameCache.Previous(decoder, t, &previous)) {
            break;
        }
        if (previous < lowest) {
            *last = true;  // the entry's first frame is in
            break;
        }
        t = previous;
    }
    std::reverse(segment->begin(), segment->end());  // oldest first, as decoded
    framesFromCache += segment->size();
    return !segment->empty();
}

std::vector<ReverseFrames::Frame> Player::DecodeReverseSegment(bool* last, bool* abandoned) {
    std::vector<ReverseFrames::Frame> segment;
    *last = false;
    *abandoned = false;
    const double lowest = reverse.entryStart - kTimeEpsilon;
    // Within the cache's limit the segment has the room the frames held leave, less one frame
    // (so that a run which holds all it may still has room for the one-frame segment that
    // moves it on); with the cache off, no bound.
    const int64_t limit = frameCache.Limit();
    const int64_t room = limit > 0 ? limit - static_cast<int64_t>(reverseFrames.Bytes()) : -1;
    if (ReverseSegmentFromCache(room, &segment, last)) {
        NoteReverseSegment(segment);
        return segment;
    }
    double from = reverse.seekFrom;
    for (int attempt = 0; attempt < 4; ++attempt) {
        double first = 0;
        bool below = false;
        bool trimmed = false;
        int64_t bytes = 0;
        const bool decoded = reverse.decoder->DecodeSpan(
            from, reverse.upTo,
            [&](double t, const VelaAVFrameWrap& frame) {
                if (t < lowest) {
                    below = true;  // before the entry: not shown, and the entry's start is in
                } else if (t < reverse.entryEnd) {  // a frame at the end was cut away
                    segment.push_back({t, frame, false});
                    const int64_t size = FrameCache::BytesOf(frame);
                    bytes += size;
                    // Over the room: the oldest frames go, and a later part holds them.
                    while (limit > 0 && bytes + size > room && segment.size() > 1) {
                        bytes -= FrameCache::BytesOf(segment.front().frame);
                        segment.erase(segment.begin());
                        trimmed = true;
                    }
                    if (limit > 0) {
                        frameCache.Reserve(bytes, FrameCache::Room::Building);
                    }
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
            frameCache.Reserve(0, FrameCache::Room::Building);  // the part decoded goes
            return {};
        }
        if (!decoded) {
            *last = true;  // nothing decodes here: the entry has nothing older to show
            break;
        }
        if (!trimmed && (below || first <= reverse.entryStart + kTimeEpsilon)) {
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
    NoteReverseSegment(segment);
    return segment;
}

void Player::NoteReverseSegment(const std::vector<ReverseFrames::Frame>& segment) {
    if (segment.empty()) {
        return;
    }
    // The next segment ends just before this one's oldest frame and is decoded from the key
    // frame before it: this segment's own key frame when the oldest is not one (a group held
    // in parts, or frames from the cache), else the previous group's.
    reverse.upTo = segment.front().time - kTimeEpsilon;
    reverse.seekFrom = segment.front().time - kBeforeKeyFrame;
    reverse.oldest = segment.front().time;
    reverse.haveOldest = true;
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
    const bool resume = reverseFrames.AddOlder(std::move(segment), last);
    if (resume && !paused && ReverseTick(Arm::Yes, Resync::Yes) == Tick::EntryEnded) {
        QueueReversePrevious(CurrentEntry().startTime);
    }
}

bool Player::SkipReverseFrame(double t, double clock) const {
    if (dropLateFrames && !(t < clock)) {
        return true;  // not earlier than the clock
    }
    // As forwards: a stream faster than the most frames a second is thinned on its grid.
    const ClipDecoder* decoder = playing;
    return decoder && OffCadence(decoder, t, true);
}

Player::Tick Player::ReverseTick(Arm arm, Resync resync) {
    const int64_t now = platform::Now100ns();
    const double clock = ClockTime(now);
    const Current c = CurrentEntry();
    ReverseFrames::Frame frame;
    for (;;) {
        bool request = false;
        double newer = 0;
        const ReverseFrames::Take take = reverseFrames.TakeNewest(&frame, &request, &newer);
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
        KeepReversed(frame, newer);
        // The entry's oldest frame is always shown, as the last frame of an entry is forwards.
        // So is the run's first frame unless it is the one on show: after a seek that decoded
        // nothing (the run does), the last frame handed on is from before the seek, and is no
        // measure for the spacing or the lateness of the frames at the seek's target.
        const bool first = std::isnan(newer);
        if (resync == Resync::Yes || frame.oldest || (first && frame.time != lastShownTime) ||
            !SkipReverseFrame(frame.time, clock)) {
            break;
        }
    }
    lastShownTime = frame.time;
    HandOn(frame.frame, PositionOf(c, frame.time), Show::Later);
    if (arm == Arm::Yes) {
        ArmFor(frame.time, now, resync);
    }
    return Tick::HandedOn;
}

void Player::KeepReversed(const ReverseFrames::Frame& frame, double newer) {
    ClipDecoder* decoder = playing;
    if (!decoder || !frameCache.Enabled()) {
        return;
    }
    // The frame moves from the run to the cache (its room in the run went as it was taken),
    // with its place in the order: the frame taken before it is the one decoded right after.
    frameCache.SetPlayhead(decoder, frame.time);
    frameCache.Put(decoder, frame.time, frame.frame);
    frameCache.Link(decoder, frame.time, newer);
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

void Player::QueueReversePrevious(double entryStart) {
    reverseCutSeek = kNoCutSeek;  // until the seek into the entry before is made
    reverseCutDue = audioClockBase.load() + ToClockTicks(entryStart);
    advanceFor = seekSerial.load();
    SetFlag(ReversePreviousWanted);
    wakeEvent.set();
}

void Player::ReversePrevious() {
    if (advanceFor.load() != seekSerial.load()) {
        return;  // the host sought after the run reached the entry's start: its seek stands
    }
    const Current c = CurrentEntry();
    if (c.previous >= 0) {
        // The seek's count is known before it is queued (the next pass starts the clock after
        // it and matches the count).
        reverseCutSeek = seekSerial.load() + 1;
        GoVideoTime(c.previous, EntryAt(c.previous).endTime);
        if (seekSerial.load() != reverseCutSeek.load()) {
            reverseCutDue = 0;  // not queued, or another request came with it
        }
    } else if (c.valid) {
        // The start of the programme is the end of reverse play: the creating thread pauses,
        // as it ends the programme forwards, so that a host's seek made meanwhile stands.
        QueueApc<ReverseEnded>();
    }
}

void Player::ReverseEnded(void* p) {
    auto* self = static_cast<Player*>(p);
    if (self->advanceFor.load() == self->seekSerial.load()) {
        self->Pause();
    }
}
