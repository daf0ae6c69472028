// Pre-roll: while an entry plays, the next entry's decoder is sought to its in point on a thread
// of its own, its first frame held; at the cut the worker switches the clock to it without
// stopping the clock. Split halves of one file need no seek: the playing decoder goes on, and
// the clock keeps the first frame it finds past the first half's end.
#include <algorithm>

#include <cmath>

#include "decoder/ClipDecoder.h"
#include "player/Player.h"

namespace {
// Two entry times closer than this are the same point of the file (split halves).
constexpr double kSamePoint = 1e-9;
}  // namespace

void PrerollSink::OnVideoFrame(double seconds, VelaAVFrameWrap frame) {
    std::lock_guard<std::mutex> lock(player.prerollLock);
    if (!player.preroll.first.valid) {
        player.preroll.first = {std::move(frame), seconds, true};
    }
}

bool PrerollSink::OnAudioPacketQueued() {
    if (player.paused || player.RingFull()) {
        return true;
    }
    return player.FeedAudio() && player.RingFull();
}

void PrerollSink::OnEndOfFile() {
    std::lock_guard<std::mutex> lock(player.prerollLock);
    player.preroll.endOfFile = true;
}

void Player::StartPreroll() {
    prerollThread = std::thread([this] { PrerollProc(); });
}

void Player::StopPreroll() {
    {
        std::lock_guard<std::mutex> lock(prerollLock);
        prerollQuit = true;
    }
    prerollWake.notify_all();
    if (prerollThread.joinable()) {
        prerollThread.join();
    }
    std::lock_guard<std::mutex> lock(prerollLock);
    if (preroll.source) {
        preroll.source->Release();
    }
    preroll = Preroll();
}

void Player::PrerollProc() {
    std::unique_lock<std::mutex> lock(prerollLock);
    for (;;) {
        prerollWake.wait(lock,
                         [this] { return prerollQuit || preroll.state == Preroll::State::Queued; });
        if (prerollQuit) {
            return;
        }
        preroll.state = Preroll::State::Seeking;
        ClipDecoder* d = preroll.decoder;
        const double start = preroll.start;
        lock.unlock();
        // The decoder is the pre-roll's alone until the state leaves Seeking: no other thread
        // reads it, and its reports come to the sink.
        RunGuarded("Player::PrerollProc", [&] {
            d->RecyclePackets();
            d->SeekAndDecode(start, start);
        });
        lock.lock();
        preroll.state = preroll.first.valid ? Preroll::State::Ready : Preroll::State::Failed;
        wakeEvent.set();  // the worker may have waited for it
    }
}

ClipDecoder* Player::PrerollDecoder() {
    std::lock_guard<std::mutex> lock(prerollLock);
    return preroll.decoder;
}

ClipDecoder* Player::DiscardPreroll() {
    std::lock_guard<std::mutex> lock(prerollLock);
    if (preroll.Busy()) {
        return preroll.decoder;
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
    preroll = Preroll();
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
        c = EntryLocked(timeline.currentIndex);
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
        std::lock_guard<std::mutex> lock(prerollLock);
        const bool same = preroll.index == n.index && preroll.source == n.source &&
                          preroll.start == n.startTime &&
                          (preroll.decoder == current) == continuation;
        if (preroll.Busy() || (same && preroll.state != Preroll::State::Idle)) {
            n.source->Release();
            return;  // prepared already, or the thread is at it (it wakes the worker)
        }
    }
    DiscardPreroll();
    ClipDecoder* d = current;
    if (!continuation) {
        // A decoder of its own, even for a later part of the playing file.
        d = pool.DecoderFor(n.source, current, current, videoWidth, videoHeight, outputSampleRate);
        if (!d) {
            n.source->Release();
            return;
        }
        pool.Route(d, &prerollSink);
        ForgetPosition(d);  // the pre-roll thread seeks it: no cached frame leaves it elsewhere
    }
    {
        std::lock_guard<std::mutex> lock(prerollLock);
        preroll.index = n.index;
        preroll.source = n.source;  // takes the reference
        preroll.start = n.startTime;
        preroll.decoder = d;
        preroll.state = continuation ? Preroll::State::AwaitFrame : Preroll::State::Queued;
    }
    if (!continuation) {
        prerollWake.notify_one();
    }
}

void Player::OfferContinuation(int next, double t, const VelaAVFrameWrap& frame) {
    std::lock_guard<std::mutex> lock(prerollLock);
    if (next >= 0 && preroll.state == Preroll::State::AwaitFrame && preroll.index == next &&
        preroll.decoder == playing.load() && t >= preroll.start - kSamePoint) {
        preroll.first = {frame, t, true};
        preroll.state = Preroll::State::Ready;
    }
}

bool Player::PrerollReadyFor(int index) {
    std::lock_guard<std::mutex> lock(prerollLock);
    return preroll.state == Preroll::State::Ready && preroll.index == index;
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
    Preroll p;
    {
        std::lock_guard<std::mutex> lock(prerollLock);
        const Current n = EntryAt(c.next);
        const bool valid = c.valid && n.valid && preroll.state == Preroll::State::Ready &&
                           preroll.index == n.index && preroll.source == n.source &&
                           preroll.start == n.startTime && !(c.fileTime < c.endTime);
        if (!valid) {
            p.state = Preroll::State::Failed;
        } else {
            p = preroll;
            preroll = Preroll();  // the source's reference moves to p
        }
    }
    if (p.state != Preroll::State::Ready) {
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
        if (!fedAhead) {
            ResetAudio();
        }
        pool.Route(p.decoder, nullptr);
        endOfFileReached = p.endOfFile;
    }
    playing = p.decoder;
    const double t = p.first.seconds;
    {
        std::lock_guard<std::mutex> lock(timelineLock);
        timeline.currentIndex = p.index;
        timeline.MoveTo(t);
    }
    // The clock goes on: the entry's end in the old file is its in point in the new one.
    audioClockBase = AddTicks(audioClockBase, ToClockTicks(c.endTime) - ToClockTicks(p.start));
    ++cutsMade;
    lastCutShift = c.endTime - p.start;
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
