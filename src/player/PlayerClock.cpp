// The playback clock: the one-shot timer shows the frame handed on before, reports the time,
// then fetches the next frame, hands it on and arms itself for that frame's time.
#include "decoder/ClipDecoder.h"
#include "player/Player.h"

namespace {
// Frames closer than this to the last one handed on are skipped (about 30 per second). The
// allowance keeps a 30 fps stream whole when its container rounds times to milliseconds
// (frames 33 ms apart).
constexpr double kMinFrameSpacing = 0.0333333333 - 0.001;
}  // namespace

bool Player::ClockTick(bool arm, bool resync) {
    const int64_t now = platform::Now100ns();
    const double clock = ClockTime(now);
    const Current c = CurrentEntry();
    if (!c.valid) {
        return false;
    }
    VelaAVFrameWrap frame;
    for (;;) {
        double t = 0;
        if (!c.decoder->DecodeVideoFrame(&t, &frame)) {
            if (endOfFileReached) {
                currentFileTime = c.endTime;
            } else {
                SetFlag(ReadWanted);
                SetFlag(FramePending);
                wakeEvent.set();
            }
            return false;
        }
        currentFileTime = t;
        // Frames are skipped only inside the entry: the first frame at or after its end is
        // the last one shown, so a skip never reaches into what the edit cut away.
        if (!resync && t < c.endTime) {
            if (dropLateFrames && !(t > clock)) {
                continue;
            }
            if (!endOfFileReached && !(t - lastShownTime > kMinFrameSpacing)) {
                continue;
            }
        }
        lastShownTime = t;
        {
            // The frame reaches the effect stage with its own programme time, which the stage
            // uses to tell frames apart; the next time report gives the time on show again.
            std::lock_guard<std::mutex> lock(commandLock);
            programmeTime = c.clipStart - c.startTime + t;
        }
        HandOn(frame);
        if (arm) {
            int64_t due = audioClockBase + ToTicks(t);
            if (resync && due < now) {
                // The clock waited for data and this frame is late: the clock resumes from
                // it. A frame that is not late keeps its time, so frames never run ahead of
                // the clock while the reader fills the queue after a seek.
                audioClockBase = now - ToTicks(t);
                due = now;
            }
            if (running) {
                clockTimer.arm(due);
            }
        }
        return true;
    }
}

void Player::HandOn(const VelaAVFrameWrap& frame) {
    if (windowMode) {
        UploadFrame(frame);
    } else {
        callback->OnCacheFrame(frame);
    }
}

void Player::OnClockTimer() {
    if (windowMode) {
        DrawPreview();
    } else {
        QueueApc(ShowFrameApc);
    }
    const Current c = CurrentEntry();
    if (!c.valid) {
        return;
    }
    if (statusFlags.load() & ReportTime) {
        programmeTime = c.clipStart - c.startTime + currentFileTime;
        callback->OnTimeUpdate(this);
    }
    if (currentFileTime >= c.endTime) {
        QueueApc(AdvanceClip);
        return;
    }
    if (!ClockTick(!paused, false) && endOfFileReached) {
        QueueApc(AdvanceClip);
    }
}

bool Player::OnVideoPacketQueued() {
    if (!paused && TestAndClear(FramePending)) {
        ClockTick(true, true);
    }
    return true;
}

void Player::OnVideoFrame(double seconds, VelaAVFrameWrap frame) {
    currentFileTime = seconds;
    lastShownTime = seconds;
    const Current c = CurrentEntry();
    if (c.valid) {
        // The programme time follows the delivered frame before it is handed on, so that
        // each seek or step result carries its own time to the effect stage (which skips a
        // frame whose time it has just processed).
        std::lock_guard<std::mutex> lock(commandLock);
        programmeTime = c.clipStart - c.startTime + seconds;
    }
    if (windowMode) {
        UploadFrame(frame);
        DrawPreview();
    } else {
        callback->OnCacheFrame(frame);
        QueueApc(ShowFrameApc);
    }
    if (!c.valid) {
        return;
    }
    if (c.startTime > seconds) {
        QueueApc(SeekPreviousClipEnd);
    } else if (seconds > c.endTime) {
        QueueApc(SeekNextClipStart);
    }
}

// APCs on the creating thread -----------------------------------------------------------------

void Player::ShowFrameApc(void* p) {
    auto* self = static_cast<Player*>(p);
    self->callback->OnShowFrame();
}

void Player::AdvanceClip(void* p) {
    auto* self = static_cast<Player*>(p);
    const Current c = self->CurrentEntry();
    if (c.count == 0) {
        return;
    }
    const int next = c.index + 1;
    if (next >= 0 && next < c.count) {
        self->GoVideoTime(next, self->EntryAt(next).startTime);
        return;
    }
    // The programme has ended: rewind to its start, paused.
    self->Pause();
    self->GoVideoTime(0, self->EntryAt(0).startTime);
    self->callback->OnAudioTime(0.0);
    std::lock_guard<std::mutex> lock(self->commandLock);
    self->programmeTime = 0;
}

void Player::SeekPreviousClipEnd(void* p) {
    auto* self = static_cast<Player*>(p);
    const Current c = self->CurrentEntry();
    if (c.index > 0 && c.index - 1 < c.count) {
        self->GoVideoTime(c.index - 1, self->EntryAt(c.index - 1).endTime - 0.1);
    }
}

void Player::SeekNextClipStart(void* p) {
    auto* self = static_cast<Player*>(p);
    const Current c = self->CurrentEntry();
    if (c.index >= 0 && c.index < c.count - 1) {
        self->GoVideoTime(c.index + 1, self->EntryAt(c.index + 1).startTime);
    }
}
