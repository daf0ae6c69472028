#pragma once

// Reads the engine's private state for tests (Player names this struct its friend).

#include <mutex>

#include "player/Player.h"

struct PlayerProbe {
    // A copy of the timeline's lists and position, taken under the timeline lock.
    static Timeline TimelineOf(Player& p) {
        std::lock_guard<std::mutex> lock(p.timelineLock);
        return p.timeline;
    }
    // The engine's frame cache (it has a lock of its own).
    static FrameCache& CacheOf(Player& p) { return p.frameCache; }
};
