#pragma once

// What the platform layer's clock and timers share (private to the layer): the real monotonic
// clock, the state of the manual clock, and the registry of timers that the manual clock wakes
// and looks at.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/Platform.h"

namespace platform {

// CLOCK_MONOTONIC in 100-ns units: what the layer's own waits measure, whatever the playback
// clock reads.
int64_t RealNow100ns();

// The manual clock, while one exists (there is at most one).
extern std::atomic<bool> gManualActive;
extern std::atomic<int64_t> gManualNow;

// Every timer of the process, for the manual clock to wake and to look at.
struct TimerRegistry {
    std::mutex mutex;                 // guards timers; taken before any timer's own mutex
    std::condition_variable changed;  // a timer's state changed (signalled with mutex taken)
    std::vector<OneShotTimer*> timers;

    // Never destroyed: a timer may outlive the static objects of its program.
    static TimerRegistry& get() {
        static TimerRegistry* registry = new TimerRegistry;
        return *registry;
    }
    // With mutex held: every timer looks at the clock again.
    void wakeAllLocked() {
        for (OneShotTimer* t : timers) {
            std::lock_guard<std::mutex> g(t->mutex_);
            t->cv_.notify_all();
        }
    }
    // With mutex held: Settled and NextExpiry.
    bool settledLocked(int64_t* earliest) {
        const int64_t now = gManualNow.load();
        bool any = false;
        for (OneShotTimer* t : timers) {
            std::lock_guard<std::mutex> g(t->mutex_);
            if (t->busyLocked(now)) {
                return false;
            }
            if (t->armed_ && (!any || t->due_ < *earliest)) {
                *earliest = t->due_;
                any = true;
            }
        }
        if (!any) {
            *earliest = INT64_MAX;
        }
        return true;
    }
    // Waits, with mutex taken by `lock`, until pred() holds or the real time runs out.
    template <class Pred>
    bool waitFor(std::unique_lock<std::mutex>& lock, Pred pred, int64_t timeoutMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!pred()) {
            if (changed.wait_until(lock, end) == std::cv_status::timeout) {
                return pred();
            }
        }
        return true;
    }
};

}  // namespace platform
