#pragma once

// Reads the engine's private state for tests (Player names this struct its friend).

#include <cstdint>
#include <mutex>

#include "player/Player.h"

struct PlayerProbe {
    // A copy of the timeline's lists and position, taken under the timeline lock.
    static Timeline TimelineOf(Player& p) {
        std::lock_guard<std::mutex> lock(p.timelineLock);
        return p.timeline;
    }
    // How many decoders the engine holds open now.
    // Every file the edits added is probed and the host told of it (creating thread).
    static bool Opened(Player& p) { return p.ticketsReported.load() == p.ticketsIssued; }
    // The worker sleeps with nothing asking for it: its pass is over, and no seek waits for a
    // file still being opened.
    static bool WorkerAtRest(Player& p) { return p.wakeEvent.waiterBlocked() && Opened(p); }
    static int OpenDecoders(Player& p) { return p.pool.OpenCount(); }
    // Every buffer of sound given to the device has been played (the device ran dry).
    static bool SoundDrained(Player& p) { return (p.statusFlags.load() & RingDrained) != 0; }
    // Bytes of sound the device has played since it was opened or reset.
    static uint64_t SoundPlayed(Player& p) { return p.audioDevice.GetPosition().bytesConsumed; }
    // The entry whose first frame is held for the next cut, or -1.
    static int PrerolledEntry(Player& p) { return p.preroller.ReadyIndex(); }
    // Holds the command queue's lock: a seek requested meanwhile (on another thread) has moved
    // the position and waits to queue its command, with time reports still on.
    static std::unique_lock<std::mutex> HoldCommands(Player& p) {
        return std::unique_lock<std::mutex>(p.commandLock);
    }
    // The engine's frame cache (it has a lock of its own).
    static FrameCache& CacheOf(Player& p) { return p.frameCache; }
    // The decoder the clock reads now (the cache's key for its frames); null when none.
    static const void* PlayingDecoder(Player& p) { return p.playing.load(); }
    // Seeks, steps and reverse frames served from the frame cache so far.
    static uint64_t FramesFromCache(Player& p) { return p.framesFromCache.load(); }
    // The most bytes reverse play held at once in its current run.
    static size_t ReversePeakBytes(Player& p) { return p.reverseFrames.PeakBytes(); }
};
