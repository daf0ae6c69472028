// The playback clock: the one-shot timer shows the frame handed on before, reports the time,
// then fetches the next frame, hands it on and arms itself for that frame's time.
#include <algorithm>
#include <cmath>

#include "decoder/ClipDecoder.h"
#include "player/Cadence.h"
#include "player/Player.h"

namespace {
// A timer expiry dropped for want of memory comes again this much later (100-ns units), so a
// shortage that lasts does not spin the timer thread.
constexpr int64_t kDroppedExpiryRetry = 10 * 10000;
// While the last picture is held, the time is reported this often (100-ns units: 40 ms).
constexpr int64_t kHeldReportInterval = 40 * 10000;
// The held picture's end counts as reached this close to it (the timer's due times are
// truncated to 100 ns).
constexpr double kHeldEndMargin = 1e-6;
}  // namespace

void Player::StartClock() {
    transport.Apply(clockRate < 0 ? TransportCommand::PlayReverse : TransportCommand::Play);
    if (clockRate < 0) {
        BeginReverse();  // decodes the first segment behind the position
    } else {
        // A frame served from the cache left the decoder elsewhere: playback decodes from here.
        Reposition(playing);
    }
    const int64_t now = platform::Now100ns();
    // After a seek or step the clock starts at the frame shown. After a plain pause it goes on
    // from where it stopped, not from the frame already handed on ahead of it, so the picture
    // does not run up to a frame ahead of the resumed sound.
    const double fileTime = GetCurrentTime();
    double from = fileTime;
    if (clockRate > 0 && resumeFromPausedClock && pausedClockTime >= lastShownTime - 1.0 &&
        pausedClockTime <= fileTime) {
        from = pausedClockTime;
    }
    resumeFromPausedClock = false;
    audioClockBase = AddTicks(now, -ToClockTicks(from));
    const int64_t cutDue = reverseCutDue.load();
    if (clockRate < 0 && cutDue != 0 && reverseCutSeek.load() == seekSerial.load() &&
        reverseCutDue.exchange(0) == cutDue && cutDue <= now && now - cutDue < ToTicks(1.0)) {
        // Reverse play crossed a cut into this entry: its end is where the clock stood at the
        // cut, as if the two entries were one. The time the crossing took is caught up by
        // dropping the frames already late, as anywhere else.
        audioClockBase = AddTicks(cutDue, -ToClockTicks(CurrentEntry().endTime));
    }
    clockTimer.arm(now);
    RestartAudio();
    playStartedAt = std::chrono::steady_clock::now();
}

void Player::StopClock() {
    clockTimer.cancelAndWait();
    PauseAudio();
}

void Player::MovePosition(double fileTime) {
    std::lock_guard<std::mutex> lock(timelineLock);
    timeline.MoveTo(fileTime);
}

Player::Tick Player::ClockTick(Arm arm, Resync resync) {
    const int64_t now = platform::Now100ns();
    const double clock = ClockTime(now);
    const Current c = CurrentEntry();
    ClipDecoder* decoder = playing;
    if (!c.valid || !decoder) {
        return Tick::NoFrame;
    }
    VelaAVFrameWrap frame;
    double t = 0;
    do {
        // Read before asking the decoder: an end of file reported before it had no frame means
        // its codec was drained, and the entry is over. One reported meanwhile leaves frames in
        // the codec, which the worker's end-of-file hand-off fetches.
        const bool atEnd = endOfFileReached;
        if (!decoder->DecodeVideoFrame(&t, &frame)) {
            if (atEnd) {
                if (HoldLastPicture(decoder, c, clock, now, arm)) {
                    return Tick::Held;
                }
                MovePosition(c.endTime);
                return Tick::EntryEnded;
            }
            SetFlag(ReadWanted);
            SetFlag(FramePending);
            wakeEvent.set();
            return Tick::NoFrame;
        }
        if (!(t < c.endTime)) {
            // What lies at or past the end was cut away: the last frame shown is the one before
            // the end, and the cut comes at the end's time, when the position moves to the end
            // (until then it names the frame on show).
            OfferContinuation(c.next, t, frame);
            if (arm == Arm::No) {
                MovePosition(c.endTime);
            } else {
                {
                    std::lock_guard<std::mutex> lock(timelineLock);
                    cutAt = PositionOf(c, c.endTime);
                }
                // The cut is made at the end's time (the expiry asks the worker for it): a cut
                // made earlier would start the next entry's sound early, and the clock, anchored
                // on that sound, would pass over the entry's first frames.
                cutArmed = true;
                ArmFor(c.endTime, now, resync);
            }
            return Tick::CutDue;
        }
    } while (resync == Resync::No ? SkipFrame(decoder, t, clock, c.endTime)
                                  : Thinned(decoder, t, c.endTime));
    lastShownTime = t;
    CacheShown(decoder, t, frame);
    // The frame carries its own position to the effect stage; the engine's position moves to
    // it when it is shown, at its time.
    HandOn(frame, PositionOf(c, t), Show::Later);
    if (arm == Arm::Yes) {
        ArmFor(t, now, resync);
    }
    return Tick::HandedOn;
}

bool Player::HoldLastPicture(const ClipDecoder* decoder, const Current& c, double clock,
                             int64_t now, Arm arm) {
    // The pictures are over, the sound may not be: the last picture stays until the entry's
    // end or the sound's, whichever comes first, and the position follows the clock.
    if (decoder->GetStreamInfo().videoStream < 0) {
        return false;  // no pictures to hold
    }
    double sound = decoder->DecodedSoundEnd();
    if (std::isnan(sound)) {
        // Not decoded to its end yet: played, its feed goes on to the entry's end or to the
        // sound's (the feed runs ahead of the clock, so the wait is for an underrun only);
        // silent at this rate, it ends where the file says.
        sound = SoundSilent()                    ? decoder->StatedSoundEnd()
                : soundFedTo.load() >= c.endTime ? c.endTime
                                                 : HUGE_VAL;
    }
    const double end = std::min(c.endTime, sound);
    if (!(clock < end - kHeldEndMargin) || clockRate.load() < 0) {
        return false;
    }
    MovePosition(std::max(clock, lastShownTime.load()));
    if (arm == Arm::Yes && running) {
        // The next expiry reports the time (it shows nothing new), at the report interval or
        // at the end, whichever is first.
        cutArmed = true;
        const int64_t atEnd = audioClockBase + ToClockTicks(end);
        clockTimer.arm(std::min(now + kHeldReportInterval, std::max(atEnd, now)));
    }
    return true;
}

bool Player::OffCadence(const ClipDecoder* decoder, double t, bool reverse) const {
    return cadence::PassedOver(t, lastShownTime, decoder->GetStreamInfo().frameRate,
                               clockRate.load(), maxFrameRate.load(), reverse);
}

bool Player::SkipFrame(const ClipDecoder* decoder, double t, double clock, double entryEnd) const {
    // Frames are skipped only inside the entry: the first frame at or after its end is the
    // last one shown, so a skip never reaches into what the edit cut away.
    if (!(t < entryEnd)) {
        return false;
    }
    if (dropLateFrames && !(t > clock)) {
        return true;  // not later than the clock
    }
    // At most 30 frames a second of wall time at any rate (or the rate SetMaxFrameRate set),
    // on the grid of that rate, to the end of the file.
    return OffCadence(decoder, t, false);
}

bool Player::Thinned(const ClipDecoder* decoder, double t, double entryEnd) const {
    // The clock waited for data and resumes on the next frame that comes: those frames are
    // thinned too (above rate 1 the clock often outruns the reading), so the frames shown stay
    // on the grid.
    return t < entryEnd && OffCadence(decoder, t, false);
}

void Player::ArmFor(double t, int64_t now, Resync resync) {
    int64_t due = audioClockBase + ToClockTicks(t);
    if (resync == Resync::Yes && due < now) {
        // The clock waited for data and this frame is late: the clock resumes from it. A frame
        // that is not late keeps its time, so frames never run ahead of the clock while the
        // reader fills the queue after a seek.
        audioClockBase = AddTicks(now, -ToClockTicks(t));
        due = now;
    }
    if (running) {
        clockTimer.arm(due);
    }
}

FramePosition Player::PositionOf(const Current& c, double fileTime) const {
    FramePosition p;
    p.index = c.index;
    p.entry = c.entry;
    p.fileTime = fileTime;
    p.programmeTime = c.clipStart + fileTime - c.startTime;
    p.serial = seekSerial.load();
    return p;
}

void Player::HandOn(const VelaAVFrameWrap& frame, const FramePosition& position, Show show) {
    if (windowMode) {
        UploadFrame(frame);
    } else {
        callback->OnFrameHandedOn(frame, position);
    }
    std::lock_guard<std::mutex> lock(timelineLock);
    handedOn = position;
    showPending = show == Show::Later;
    ++handedOnSeq;
}

void Player::ShowHandedOnFrame() {
    {
        std::lock_guard<std::mutex> lock(timelineLock);
        if (showPending) {
            showPending = false;
            // A seek requested since the frame was handed on has set the position already;
            // the frame is shown, but it does not move the position off the seek's.
            if (handedOn.serial == seekSerial.load() && handedOn.entry != 0 &&
                timeline.IndexOf(handedOn.entry) == timeline.CurrentIndex()) {
                timeline.MoveTo(handedOn.fileTime);
            }
        }
    }
    if (windowMode) {
        DrawPreview();
        QueueApc<FrameShownApc>();
    } else {
        QueueApc<ShowFrameApc>();
    }
}

void Player::ShowPendingFrame() {
    bool pending = false;
    {
        std::lock_guard<std::mutex> lock(timelineLock);
        pending = showPending;
    }
    if (pending) {
        ShowHandedOnFrame();
    }
}

void Player::DropPendingFrame() {
    std::lock_guard<std::mutex> lock(timelineLock);
    showPending = false;
}

FramePosition Player::ShownPosition() {
    std::lock_guard<std::mutex> lock(timelineLock);
    return handedOn;
}

void Player::RunClockTimer() {
    if (!RunGuarded("Player::OnClockTimer", [this] { OnClockTimer(); }) && !paused && running) {
        // The expiry was dropped, perhaps before it armed the timer again.
        clockTimer.arm(platform::Now100ns() + kDroppedExpiryRetry);
    }
}

void Player::OnClockTimer() {
    if (!cutArmed.exchange(false)) {
        ShowHandedOnFrame();
    } else {
        // The entry's end is due: the position stands there, unless a seek came since.
        std::lock_guard<std::mutex> lock(timelineLock);
        if (cutAt.serial == seekSerial.load() && cutAt.entry != 0 &&
            timeline.IndexOf(cutAt.entry) == timeline.CurrentIndex()) {
            timeline.MoveTo(cutAt.fileTime);
        }
        cutAt = FramePosition();  // once (a held last picture arms the timer the same way)
    }
    const bool report = (statusFlags.load() & ReportTime) != 0;
    Current c;
    {
        std::lock_guard<std::mutex> lock(timelineLock);
        c = EntryLocked(timeline.CurrentIndex());
        if (c.valid && report) {
            timeline.FollowCurrent();
        }
    }
    if (!c.valid) {
        return;
    }
    if (report) {
        callback->OnTimeUpdate(this);
    }
    if (Reversing()) {
        if (ReverseTick(paused ? Arm::No : Arm::Yes, Resync::No) == Tick::EntryEnded) {
            QueueReversePrevious(c.startTime);
        }
        return;
    }
    if (c.fileTime >= c.endTime ||
        ClockTick(paused ? Arm::No : Arm::Yes, Resync::No) == Tick::EntryEnded) {
        EndEntry(c.index);
    }
}

bool Player::OnVideoPacketQueued() {
    // While the clock still waits for a frame the video side stays wanted, so reading goes on
    // to the next video packet even when the sound wants none (its feed went on to the next
    // entry, or the rate is silent).
    if (!paused && TestAndClear(FramePending)) {
        return ClockTick(Arm::Yes, Resync::Yes) != Tick::NoFrame;
    }
    return true;
}

void Player::OnVideoFrame(double seconds, VelaAVFrameWrap frame) {
    ClipDecoder* decoder = playing;
    if (transport.CachesDeliveredFrames() && decoder && frameCache.Enabled()) {
        // The decoder's codec lock is held here: its order link is made once it returns
        // (LinkDelivered).
        frameCache.SetPlayhead(decoder, seconds);
        frameCache.Put(decoder, seconds, frame);
    }
    if (!transport.ShowsDeliveredFrames()) {
        // A seek on its way to the frame before its time, or a reposition (the frame is on
        // show already).
        return;
    }
    Current c = CurrentEntry();
    // A frame outside the entry was cut away: where a neighbouring entry follows on that side,
    // the step or seek goes on into it instead (its first frame, or the last before its end).
    if (c.valid && seconds < c.startTime && c.previous >= 0) {
        crossFor = seekSerial.load();
        SetFlag(PreviousEntryWanted);
        wakeEvent.set();
        return;
    }
    if (c.valid && !(seconds < c.endTime) && c.next >= 0) {
        crossFor = seekSerial.load();
        SetFlag(NextEntryWanted);
        wakeEvent.set();
        return;
    }
    lastShownTime = seconds;
    // A seek or step result is shown at once: the position is its frame's.
    MovePosition(seconds);
    HandOn(frame, PositionOf(c, seconds), Show::Now);
    ShowHandedOnFrame();
}

// Queued calls on the creating thread ----------------------------------------------------------

void Player::ShowFrameApc(void* p) {
    auto* self = static_cast<Player*>(p);
    self->callback->OnShowFrame();
}

void Player::FrameShownApc(void* p) {
    auto* self = static_cast<Player*>(p);
    FramePosition shown;
    {
        // Once per frame handed on: an expiry that shows the same frame again (the first one
        // after play starts) names nothing new.
        std::lock_guard<std::mutex> lock(self->timelineLock);
        if (self->reportedSeq == self->handedOnSeq || self->handedOn.entry == 0) {
            return;
        }
        self->reportedSeq = self->handedOnSeq;
        shown = self->handedOn;
        // An edit since may have moved the entry: its index and programme time now.
        const int index = self->timeline.IndexOf(shown.entry);
        if (index < 0) {
            return;  // removed meanwhile
        }
        shown.index = index;
        shown.programmeTime = self->timeline.ProgrammeTimeOf(index, shown.fileTime);
    }
    self->callback->OnFrameShown(self, shown);
}

void Player::QueueAdvance() {
    advanceFor = seekSerial.load();
    SetFlag(AdvanceWanted);
    wakeEvent.set();
}

void Player::ServiceEntryMoves() {
    if (TestAndClear(AdvanceWanted) && advanceFor.load() == seekSerial.load()) {
        const Current c = CurrentEntry();
        if (c.valid && c.next >= 0) {
            GoVideoTime(c.next, EntryAt(c.next).startTime);
        } else if (c.count > 0) {
            // The programme has ended: its report and rewind are the creating thread's.
            QueueApc<AdvanceClip>();
        }
    }
    if (TestAndClear(ReversePreviousWanted)) {
        ReversePrevious();
    }
    const bool next = TestAndClear(NextEntryWanted);
    const bool previous = TestAndClear(PreviousEntryWanted);
    if ((next || previous) && crossFor.load() == seekSerial.load()) {
        const Current c = CurrentEntry();
        if (next && c.next >= 0) {
            GoVideoTime(c.next, EntryAt(c.next).startTime);
        } else if (previous && c.previous >= 0) {
            QueueSeekTo(c.previous, EntryAt(c.previous).endTime, true);
        }
    }
}

void Player::AdvanceClip(void* p) {
    auto* self = static_cast<Player*>(p);
    if (self->advanceFor.load() != self->seekSerial.load()) {
        return;  // a seek came after the entry's end was seen
    }
    const Current c = self->CurrentEntry();
    if (c.count == 0) {
        return;
    }
    if (c.next >= 0) {
        self->GoVideoTime(c.next, self->EntryAt(c.next).startTime);
        return;
    }
    // The programme has ended: rewind to its start (its first entry that plays), paused.
    const Current first = self->EntryAt(0);
    const int start =
        first.valid && first.endTime <= first.startTime && first.next >= 0 ? first.next : 0;
    self->Pause();
    self->GoVideoTime(start, self->EntryAt(start).startTime);
    self->callback->OnAudioTime(0.0);
    self->RewindProgrammeTime();
}
