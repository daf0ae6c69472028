// Pre-roll: while an entry plays, the next entry's decoder is sought to its in point on a thread
// of its own, its first frame held; at the cut the worker switches the clock to it without
// stopping the clock. Split halves of one file need no seek: the playing decoder goes on, and
// the clock keeps the first frame it finds past the first half's end.
#include <algorithm>

#include <cmath>

#include "decoder/ClipDecoder.h"
#include "player/Player.h"

constexpr double kSamePoint = Preroller::kSamePoint;

bool Player::OnPreparedSound() {
    if (paused || RingFull()) {
        return true;
    }
    return FeedAudio() && RingFull();
}

ClipDecoder* Player::PrerollDecoder() {
    return preroller.Decoder();
}

ClipDecoder* Player::DiscardPreroll() {
    Preroll preroll;
    if (ClipDecoder* busy = preroller.Discard(&preroll)) {
        return busy;
    }
    if (feed.ahead && preroll.decoder && feed.decoder == preroll.decoder) {
        // The ring holds sound of the entry that is no longer next: it goes, and the playing
        // entry is silent up to its cut.
        ResetAudio();
        FeedFrom(playing, CurrentEntry(), -1e300);
        feed.done = true;
    }
    if (preroll.decoder && preroll.decoder != playing.load()) {
        pool.Route(preroll.decoder, nullptr);
    }
    if (preroll.source) {
        preroll.source->Release();
    }
    return nullptr;
}

void Player::UpdatePreroll() {
    ClipDecoder* current = playing;
    if (!current) {
        DiscardPreroll();
        return;
    }
    Current c;
    Current n;
    {
        std::lock_guard<std::mutex> lock(timelineLock);
        c = EntryLocked(timeline.CurrentIndex());
        n = EntryLocked(c.next);
        if (n.valid) {
            n.source->AddRef();  // an edit may drop the entry meanwhile
        }
    }
    if (!c.valid || !n.valid || !n.opened) {
        if (n.valid) {
            n.source->Release();
        }
        DiscardPreroll();  // no next entry (or its file is not opened yet): nothing to prepare
        return;
    }
    const bool continuation = n.source == pool.SourceOf(current) &&
                              n.startTime - c.endTime < kSamePoint &&
                              c.endTime - n.startTime < kSamePoint;
    {
        // One prepared before a seek the worker took since is of an older serial: it is
        // dropped here and prepared again.
        const Preroll p = preroller.Look();
        const bool same = p.For(n.index, n.entry, n.source, n.startTime, commandSerial) &&
                          (p.decoder == current) == continuation;
        if (p.Busy() || (same && p.state != Preroll::State::Idle)) {
            n.source->Release();
            return;  // prepared already, or the thread is at it (it wakes the worker)
        }
    }
    DiscardPreroll();
    ClipDecoder* d = current;
    if (!continuation) {
        // A decoder of its own, even for a later part of the playing file.
        int width, height;
        PictureSize(&width, &height);
        d = pool.DecoderFor(n.source, current, current, width, height, outputSampleRate);
        if (!d) {
            n.source->Release();
            return;
        }
        pool.Route(d, preroller.Sink());
        ForgetPosition(d);  // the pre-roll thread seeks it: no cached frame leaves it elsewhere
    }
    Preroll p;
    p.index = n.index;
    p.entry = n.entry;
    p.serial = commandSerial;
    p.source = n.source;  // takes the reference
    p.start = n.startTime;
    p.decoder = d;
    p.state = continuation ? Preroll::State::AwaitFrame : Preroll::State::Queued;
    preroller.Prepare(p);
}

void Player::OfferContinuation(int next, double t, const VelaAVFrameWrap& frame) {
    preroller.OfferContinuation(next, playing.load(), t, frame);
}

bool Player::PrerollReadyFor(int index) {
    return preroller.ReadyFor(index);
}

void Player::EndEntry(int index) {
    const int next = EntryAt(index).next;
    if (next >= 0 && PrerollReadyFor(next)) {
        SetFlag(CutWanted);
        wakeEvent.set();
    } else {
        QueueAdvance();
    }
}

void Player::MakeCut() {
    if (paused) {
        QueueAdvance();  // a pause came first: the cut seeks, and shows the frame paused
        return;
    }
    Current c = CurrentEntry();
    const Current n = EntryAt(c.next);
    // The prepared entry is taken only if it is the next one and was made under the last seek
    // the worker took; the source's reference moves to p.
    Preroll p;
    if (!c.valid || !n.valid || c.fileTime < c.endTime ||
        !preroller.Take(n.index, n.entry, n.source, n.startTime, commandSerial, &p)) {
        QueueAdvance();
        return;
    }
    // The tick that asked for the cut has returned and armed nothing; an expiry armed since
    // (a restart of the clock) is cancelled, the cut arms the next.
    clockTimer.cancelAndWait();
    ClipDecoder* previous = playing;
    const bool continuation = p.decoder == previous;
    // The sound of the new entry is in the ring already when the feed went ahead to it.
    const bool fedAhead = feed.ahead && feed.decoder == p.decoder;
    if (!continuation) {
        previous->RecyclePackets();
        if (p.decoder->GetStreamInfo().audioStream < 0) {
            // The new entry has no sound: the previous entry's sound still queued on the
            // device plays out, with its last buffer (held while the feed had gone ahead).
            if (fillBytes > 0) {
                SubmitFilled();
            }
            tempo.Reset();  // what the stretch holds is the previous decoder's sound
        } else if (!fedAhead) {
            ResetAudio();
        }
        pool.Route(p.decoder, nullptr);
        endOfFileReached = p.endOfFile;
    }
    playing = p.decoder;
    const double t = p.first.seconds;
    {
        std::lock_guard<std::mutex> lock(timelineLock);
        // By identity: an edit since the look above may have moved the entry.
        const int index = timeline.IndexOf(p.entry);
        timeline.PlayAt(index >= 0 ? index : p.index, t);
    }
    // The clock goes on: the entry's end in the old file is its in point in the new one. An
    // entry that ended before the clock reached its end (a file that gave no picture, or whose
    // pictures and sound were over) is left now: the new entry does not wait for that time.
    const double endAt = std::min(c.endTime, ClockTime(platform::Now100ns()));
    audioClockBase = AddTicks(audioClockBase, ToClockTicks(endAt) - ToClockTicks(p.start));
    ++cutsMade;
    lastCutShift = endAt - p.start;
    lastShownTime = t;
    HandOn(p.first.frame, PositionOf(CurrentEntry(), t), Show::Later);
    callback->OnSeekTimeUpdate(this, true);
    // The entry's first frame is shown at the cut, also when it lies a little past the in
    // point: until then the previous entry's last frame would stand beyond that entry's end.
    if (running) {
        clockTimer.arm(audioClockBase + ToClockTicks(std::min(t, p.start)));
    }
    // What was fed of the new entry before the cut is the playing entry's now.
    soundFedTo = fedAhead || continuation ? aheadFedTo : -HUGE_VAL;
    aheadFedTo = -HUGE_VAL;
    if (fedAhead) {
        feed.ahead = false;
        feed.shift = 0;
    } else if (continuation) {
        const Current n = CurrentEntry();
        feed.to = n.endTime;
        feed.shift = 0;
        feed.done = false;
    } else {
        FeedFrom(p.decoder, CurrentEntry(), p.start);
        RestartAudio();
    }
    SetFlag(ReadWanted);
    p.source->Release();
}
