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
    static int OpenDecoders(Player& p) { return p.pool.OpenCount(); }
    // Every buffer of sound given to the device has been played (the device ran dry).
    static bool SoundDrained(Player& p) { return (p.statusFlags.load() & RingDrained) != 0; }
    // Bytes of sound the device has played since it was opened or reset.
    static uint64_t SoundPlayed(Player& p) { return p.audioDevice.GetPosition().bytesConsumed; }
    // The entry whose first frame is held for the next cut, or -1.
    static int PrerolledEntry(Player& p) {
        std::lock_guard<std::mutex> lock(p.prerollLock);
        return p.preroll.state == Preroll::State::Ready ? p.preroll.index : -1;
    }
};
