// Lifecycle, queued calls to the creating thread, and the requests the host makes.
#include "player/Player.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/Seconds.h"
#include "corvabase/corvabase.h"
#include "decoder/ClipDecoder.h"
#include "platform/AddressSpace.h"

Player::Player() : clockTimer([this] { RunClockTimer(); }) {}

Player::~Player() = default;

namespace {
// The heap's arenas are capped at twice the processors (glibc's default is eight times),
// unless the environment sets MALLOC_ARENA_MAX. Each player runs dozens of threads; with an
// arena for nearly each, what the arenas keep after the threads end (a top that
// malloc_trim does not give back) stays with the process after the players are released.
// Under a finite address-space limit (ulimit -v) each arena's 64-MB reservation counts against
// it whether used or not: one arena per 512 MB of the limit, at least two.
void CapHeapArenas() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!std::getenv("MALLOC_ARENA_MAX")) {
            int arenas = 2 * std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
            if (platform::AddressSpaceLimited()) {
                const size_t perArena = size_t{512} << 20;
                arenas = std::clamp(static_cast<int>(platform::AddressSpaceLimit() / perArena), 2,
                                    arenas);
            }
            mallopt(M_ARENA_MAX, arenas);
        }
    });
}
}  // namespace

bool Player::Init(IPlayerCallback* cb, bool hardware, bool window, bool dropLate) {
    CapHeapArenas();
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
    reverseFrames.ReserveIn(&frameCache);
    pool.Init({this, useHardware, windowMode, [this](const ClipDecoder* d) { ForgetDecoder(d); },
               decoderFactory});
    bool ok = true;
    if (windowMode) {
        ok = CreatePreview();
    }
    running = true;
    try {
        preroller.Start();
        StartOpening();
        workerThread.start([this] { WorkerProc(); });
    } catch (...) {
        // Without its threads (no memory or address space for them) the engine cannot run:
        // what started is stopped, and the creation fails.
        Shutdown();
        throw;
    }
    return ok;
}

void Player::Shutdown() {
    running = false;
    // The probe in progress ends first (the worker may wait for it); nothing more is told.
    StopOpening();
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

    std::vector<MediaSource*> held;
    {
        std::lock_guard<std::mutex> lock(timelineLock);
        for (const ClipEntry& e : timeline.TakeEntries()) {
            held.push_back(e.source);
        }
    }
    preroller.Stop();
    playing = nullptr;
    pool.CloseAll();  // the worker and the pre-roll thread have ended
    for (MediaSource* s : held) {
        pool.RemoveEntry(s);
    }
    CloseAudio();
    if (windowMode) {
        DestroyPreview();
    }
    frameCache.Clear();
    // The decoders' and the frames' heap memory is free now: the heap gives its pages back,
    // so that a released player leaves the process as large as before it.
    malloc_trim(0);
}

void Player::LogDroppedWork(const char* function) {
    // A shortage that lasts fails every unit of work (a timer expiry comes again every 10 ms):
    // one line a second is enough for all players.
    static std::atomic<int64_t> lastLine{0};
    const int64_t now = platform::Now100ns();
    int64_t last = lastLine.load();
    if (last != 0 && now - last < 10000000) {
        return;
    }
    if (!lastLine.compare_exchange_strong(last, now)) {
        return;  // another thread logs this one
    }
    // Straight to the log writer rather than through LogLine: the writer builds its line on
    // the heap, and a failure there must be caught here too (LogLine's destructor could not
    // let it through).
    try {
        DoLog(1, "Player", "player/Player", __LINE__, function,
              u"allocation failed: one unit of work dropped, the thread goes on");
    } catch (const std::bad_alloc&) {
    }
}

void Player::QueueCall(void (*fn)(void*)) {
    std::lock_guard<std::mutex> lock(apcLock);
    if (creatingThread) {
        creatingThread->queue(fn, this);
    }
}

// Entries and the position ----------------------------------------------------------------------

Player::Current Player::EntryLocked(int index) const {
    Current c;
    c.count = timeline.Count();
    c.index = index;
    c.fileTime = timeline.CurrentFileTime();
    if (timeline.Names(index)) {
        const ClipEntry& e = timeline.Entries()[index];
        c.valid = true;
        c.entry = e.id;
        c.source = e.source;
        c.startTime = e.startTime;
        c.endTime = e.endTime;
        c.clipStart = timeline.ClipStarts()[index];
        c.next = timeline.NextPlayable(index);
        c.previous = timeline.PreviousPlayable(index);
        c.ticket = e.ticket;
        c.opened = EntryOpenedLocked(index);
    }
    return c;
}

Player::Current Player::EntryAt(int index) {
    std::lock_guard<std::mutex> lock(timelineLock);
    return EntryLocked(index);
}

Player::Current Player::CurrentEntry() {
    std::lock_guard<std::mutex> lock(timelineLock);
    return EntryLocked(timeline.CurrentIndex());
}

Player::Position Player::GetPosition() {
    std::lock_guard<std::mutex> lock(timelineLock);
    return timeline.CurrentPosition();
}

// Requests -----------------------------------------------------------------------------------

void Player::Play() {
    ++requestSerial;
    pauseRequested = false;
    wakeEvent.set();
}

void Player::Pause() {
    ++requestSerial;
    pauseRequested = true;
    wakeEvent.set();
}

void Player::GoVideoTime(int index, double t) {
    QueueSeekTo(index, t, false);
}

void Player::QueueSeekTo(int index, double t, bool lastBefore) {
    if (!vela::TakeSeconds(t)) {
        return;
    }
    uint64_t entry = 0;
    uint64_t serial = 0;
    {
        std::lock_guard<std::mutex> lock(timelineLock);
        if (!timeline.Names(index)) {
            return;
        }
        timeline.SeekTo(index, t);  // the host reads the new position at once
        entry = timeline.Entries()[index].id;
        // With the position: a frame handed on before no longer moves it, and the seek or step
        // running now is superseded.
        serial = ++seekSerial;
    }
    {
        std::lock_guard<std::mutex> lock(commandLock);
        commandQueue.QueueSeek(index, t, lastBefore, entry, serial);
        frontSeek.Publish(commandQueue);
    }
    ++requestSerial;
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
        if (!timeline.Lookup(t, &index, &fileTime)) {
            return;
        }
    }
    GoVideoTime(index, fileTime);
}

void Player::GoPrevFrame() {
    Pause();
    std::lock_guard<std::mutex> lock(commandLock);
    const bool appended = commandQueue.QueueStep(CommandStepBack);
    frontSeek.Publish(commandQueue);
    if (appended) {
        wakeEvent.set();
    }
}

void Player::GoNextFrame() {
    Pause();
    std::lock_guard<std::mutex> lock(commandLock);
    const bool appended = commandQueue.QueueStep(CommandStepForward);
    frontSeek.Publish(commandQueue);
    if (appended) {
        wakeEvent.set();
    }
}

bool Player::PopCommand(PlayerCommand* cmd) {
    std::lock_guard<std::mutex> lock(commandLock);
    commandSerial = seekSerial.load();  // a seek queued from now on supersedes this command
    for (;;) {
        // A seek into an entry not opened yet stays at the front (and everything after it
        // behind it) until its file is probed and the host told of it.
        PlayerCommand front;
        commandWaits = commandQueue.Front(&front) && SeekWaitsForOpening(front);
        if (commandWaits) {
            return false;
        }
        if (!commandQueue.Pop(cmd)) {
            frontSeek.Publish(commandQueue);
            return false;
        }
        frontSeek.Publish(commandQueue);
        if (!frontSeek.WasTaken(*cmd)) {
            return true;
        }
        // The seek before it took this one over as it decoded: it is done.
    }
}
