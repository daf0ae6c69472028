#include "player/Player.h"

#include "common/Seconds.h"
#include "decoder/ClipDecoder.h"

Player::Player() : clockTimer([this] { OnClockTimer(); }) {}

Player::~Player() = default;

bool Player::Init(IPlayerCallback* cb, bool hardware, bool window, bool dropLate) {
    callback = cb;
    useHardware = hardware;
    windowMode = window;
    dropLateFrames = dropLate;
    {
        // Even when the preview cannot be made the clock must move on at a cut, so the
        // creating thread is always reachable; it is bound first so that the window's first
        // events find it.
        std::lock_guard<std::mutex> lock(apcLock);
        creatingThread = platform::ApcQueue::current();
    }
    bool ok = true;
    if (windowMode) {
        ok = CreatePreview();
    }
    running = true;
    workerThread.start([this] { WorkerProc(); });
    return ok;
}

void Player::Shutdown() {
    running = false;
    clockTimer.cancelAndWait();
    std::shared_ptr<platform::ApcQueue> queue;
    {
        std::lock_guard<std::mutex> lock(apcLock);
        queue.swap(creatingThread);
    }
    if (workerThread.started()) {
        wakeEvent.set();
        workerThread.joinAlertable();
    }
    // Calls queued before the queue was closed still name this engine: run them now.
    if (queue) {
        queue->runPending();
    }

    std::vector<ClipDecoder*> held;
    {
        std::lock_guard<std::mutex> lock(timelineLock);
        for (const ClipEntry& e : timeline.entries) {
            held.push_back(e.decoder);
        }
        timeline.entries.clear();
        timeline.clipStarts.clear();
    }
    for (ClipDecoder* d : held) {
        d->Release();
    }
    for (auto& kv : decoderCache) {
        kv.second->Close();
        kv.second->Release();
    }
    decoderCache.clear();
    CloseAudio();
    if (windowMode) {
        DestroyPreview();
    }
}

void Player::QueueApc(void (*fn)(void*)) {
    std::lock_guard<std::mutex> lock(apcLock);
    if (creatingThread) {
        creatingThread->queue(fn, this);
    }
}

Player::Current Player::EntryLocked(int index) const {
    Current c;
    c.count = timeline.count();
    c.index = index;
    if (timeline.names(index)) {
        const ClipEntry& e = timeline.entries[index];
        c.valid = true;
        c.decoder = e.decoder;
        c.startTime = e.startTime;
        c.endTime = e.endTime;
        c.clipStart = timeline.clipStarts[index];
    }
    return c;
}

Player::Current Player::EntryAt(int index) {
    std::lock_guard<std::mutex> lock(timelineLock);
    return EntryLocked(index);
}

Player::Current Player::CurrentEntry() {
    std::lock_guard<std::mutex> lock(timelineLock);
    return EntryLocked(timeline.currentIndex);
}

int Player::GetCurrentIndex() {
    std::lock_guard<std::mutex> lock(timelineLock);
    return timeline.currentIndex;
}

Timeline Player::TimelineSnapshot() {
    std::lock_guard<std::mutex> lock(timelineLock);
    return timeline;
}

// Worker -------------------------------------------------------------------------------------

void Player::WorkerProc() {
    while (running) {
        wakeEvent.wait();
        if (!running) {
            break;
        }
        ClipDecoder* decoder = CurrentEntry().decoder;

        PlayerCommand cmd;
        {
            std::lock_guard<std::mutex> lock(commandLock);
            if (!commandQueue.empty()) {
                cmd = commandQueue.front();
                commandQueue.pop_front();
            }
        }
        if (cmd.code != 0) {
            ClearFlag(ReportTime);
            resumeFromPausedClock = false;  // the batch moves the position
            int lastCode = 0;
            if (!paused) {
                StopClock();
                if (pauseRequested) {
                    paused = true;
                    callback->OnPause(this);
                }
            }
            bool readDirectly = false;
            while (cmd.code != 0) {
                RunCommand(cmd, decoder, readDirectly);
                lastCode = cmd.code;
                std::lock_guard<std::mutex> lock(commandLock);
                cmd = PlayerCommand();
                if (!commandQueue.empty()) {
                    cmd = commandQueue.front();
                    commandQueue.pop_front();
                }
            }
            Current c = CurrentEntry();
            if (c.valid) {
                programmeTime = c.clipStart - c.startTime + currentFileTime;
            }
            callback->OnSeekTimeUpdate(this, lastCode == CommandSeek);
            if (!pauseRequested) {
                if (paused) {
                    paused = false;
                    callback->OnPlay(this);
                }
                StartClock();
            }
            SetFlag(ReportTime);
        } else if (paused != pauseRequested) {
            const bool nowPaused = pauseRequested;
            paused = nowPaused;
            if (nowPaused) {
                StopClock();
                // Where the clock stood: the frame handed on ahead of it was not shown yet,
                // and the paused sound stands here too.
                pausedClockTime = ClockTime(platform::Now100ns());
                resumeFromPausedClock = true;
                callback->OnPause(this);
            } else {
                StartClock();
                callback->OnPlay(this);
            }
        }
        if (TestAndClear(RefillWanted)) {
            RefillAudio();
        }
        if (decoder && TestAndClear(ReadWanted)) {
            decoder->ReadPackets();
        }
    }
    StopClock();
    if (ClipDecoder* d = CurrentEntry().decoder) {
        d->RecyclePackets();
    }
    ResetAudio();
}

void Player::RunCommand(const PlayerCommand& cmd, ClipDecoder*& decoder, bool& readDirectly) {
    switch (cmd.code) {
        case CommandSeek: {
            if (decoder) {
                decoder->RecyclePackets();
                ResetAudio();
            }
            Current target;
            {
                // The index was valid when the seek was queued; an edit since may have
                // shortened the timeline, and then the seek has nothing to go to.
                std::lock_guard<std::mutex> lock(timelineLock);
                target = EntryLocked(cmd.argument);
                if (!target.valid) {
                    return;
                }
                timeline.currentIndex = cmd.argument;
            }
            decoder = target.decoder;
            endOfFileReached = false;
            decoder->SeekAndDecode(cmd.time, cmd.time);
            break;
        }
        case CommandStepBack:
            if (!decoder) {
                return;
            }
            decoder->RecyclePackets();
            ResetAudio();
            endOfFileReached = false;
            decoder->StepBack(cmd.argument);
            break;
        case CommandStepForward:
            if (!decoder) {
                return;
            }
            readDirectly = false;
            for (int i = 0; i < cmd.argument; ++i) {
                if (decoder->DecodeNextFrame(&readDirectly) && readDirectly) {
                    ResetAudio();
                }
            }
            break;
        default:
            break;
    }
}

void Player::StartClock() {
    const int64_t now = platform::Now100ns();
    // After a seek or step the clock starts at the frame shown. After a plain pause it goes on
    // from where it stopped, not from the frame already handed on ahead of it, so the picture
    // does not run up to a frame ahead of the resumed sound.
    double from = currentFileTime;
    if (resumeFromPausedClock && pausedClockTime >= lastShownTime - 1.0 &&
        pausedClockTime <= currentFileTime) {
        from = pausedClockTime;
    }
    resumeFromPausedClock = false;
    audioClockBase = now - ToTicks(from);
    clockTimer.arm(now);
    RestartAudio();
}

void Player::StopClock() {
    clockTimer.cancelAndWait();
    PauseAudio();
}

// Requests -----------------------------------------------------------------------------------

void Player::Play() {
    pauseRequested = false;
    wakeEvent.set();
}

void Player::Pause() {
    pauseRequested = true;
    wakeEvent.set();
}

void Player::GoVideoTime(int index, double t) {
    if (!vela::TakeSeconds(t)) {
        return;
    }
    Current c = EntryAt(index);
    if (!c.valid) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(commandLock);
        if (!commandQueue.empty() && commandQueue.back().code == CommandSeek) {
            commandQueue.back().argument = index;
            commandQueue.back().time = t;
        } else {
            commandQueue.push_back({CommandSeek, index, t});
        }
        currentFileTime = t;
        programmeTime = c.clipStart + t - c.startTime;
    }
    ClearFlag(ReportTime);
    wakeEvent.set();
}

void Player::SetCurrentTime(double t) {
    GoVideoTime(GetCurrentIndex(), t);
}

void Player::SetTotalProgress(double t) {
    if (!vela::TakeSeconds(t)) {
        return;
    }
    int index = 0;
    double fileTime = 0;
    {
        std::lock_guard<std::mutex> lock(timelineLock);
        if (!timeline.lookup(t, &index, &fileTime)) {
            return;
        }
    }
    GoVideoTime(index, fileTime);
}

namespace {
void QueueStep(std::mutex& lock, std::list<PlayerCommand>& queue, platform::Event& wake, int code) {
    std::lock_guard<std::mutex> guard(lock);
    if (!queue.empty() &&
        (queue.back().code == CommandStepBack || queue.back().code == CommandStepForward)) {
        queue.back().argument += queue.back().code == code ? 1 : -1;
        return;
    }
    queue.push_back({code, 1, 0});
    wake.set();
}
}  // namespace

void Player::GoPrevFrame() {
    Pause();
    QueueStep(commandLock, commandQueue, wakeEvent, CommandStepBack);
}

void Player::GoNextFrame() {
    Pause();
    QueueStep(commandLock, commandQueue, wakeEvent, CommandStepForward);
}

double Player::GetCurrentTime() {
    std::lock_guard<std::mutex> lock(commandLock);
    return currentFileTime;
}

double Player::GetProgrammeTime() {
    std::lock_guard<std::mutex> lock(commandLock);
    return programmeTime;
}
