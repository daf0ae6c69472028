/*
 * Supplies the time in 100-ns units, either real or held at a value that moves by hand. Two
 * atomics carry the manual state, so reading the time takes no lock, while ManualClock changes
 * them under the TimerRegistry mutex and then wakes the timers to look again. The waiting calls
 * sleep on the registry's condition variable until the timers are at rest.
 */
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "platform/ClockSource.h"

namespace platform {

int64_t RealNow100ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // 2 s and 500000000 ns give 20000000 + 5000000 = 25000000 units.
    return static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
}

std::atomic<bool> gManualActive{false};
std::atomic<int64_t> gManualNow{0};

int64_t Now100ns() {
    if (gManualActive.load(std::memory_order_acquire)) {
        return gManualNow.load(std::memory_order_acquire);
    }
    return RealNow100ns();
}

// ---- ManualClock ----

ManualClock::ManualClock(int64_t start) {
    TimerRegistry& r = TimerRegistry::get();
    std::lock_guard<std::mutex> g(r.mutex);
    if (gManualActive.load()) {
        std::fprintf(stderr, "platform::ManualClock: one exists already\n");
        std::abort();
    }
    // The time goes in before the flag: a reader whose acquire load sees the flag then also sees
    // this start value, not one left by an earlier clock.
    gManualNow.store(start);
    gManualActive.store(true, std::memory_order_release);
    r.wakeAllLocked();
}

ManualClock::~ManualClock() {
    TimerRegistry& r = TimerRegistry::get();
    std::lock_guard<std::mutex> g(r.mutex);
    gManualActive.store(false, std::memory_order_release);
    r.wakeAllLocked();
    r.changed.notify_all();
}

int64_t ManualClock::Now() const {
    return gManualNow.load();
}

void ManualClock::AdvanceTo(int64_t time) {
    TimerRegistry& r = TimerRegistry::get();
    std::lock_guard<std::mutex> g(r.mutex);
    if (time > gManualNow.load()) {
        gManualNow.store(time, std::memory_order_release);
        r.wakeAllLocked();
        r.changed.notify_all();
    }
}

bool ManualClock::Settled() const {
    TimerRegistry& r = TimerRegistry::get();
    std::lock_guard<std::mutex> g(r.mutex);
    int64_t earliest = INT64_MAX;
    return r.settledLocked(&earliest);
}

bool ManualClock::NextExpiry(int64_t* due) const {
    TimerRegistry& r = TimerRegistry::get();
    std::lock_guard<std::mutex> g(r.mutex);
    int64_t earliest = INT64_MAX;
    // INT64_MAX means that no timer is armed, so being settled alone is not enough here.
    if (!r.settledLocked(&earliest) || earliest == INT64_MAX) {
        return false;
    }
    *due = earliest;
    return true;
}

bool ManualClock::WaitForExpiry(int64_t* due, int64_t timeoutMs) {
    TimerRegistry& r = TimerRegistry::get();
    std::unique_lock<std::mutex> lock(r.mutex);
    int64_t earliest = INT64_MAX;
    const bool ok = r.waitFor(
        lock, [&] { return r.settledLocked(&earliest) && earliest != INT64_MAX; }, timeoutMs);
    if (ok) {
        *due = earliest;
    }
    return ok;
}

bool ManualClock::WaitUntilSettled(int64_t timeoutMs) {
    TimerRegistry& r = TimerRegistry::get();
    std::unique_lock<std::mutex> lock(r.mutex);
    int64_t earliest = INT64_MAX;
    return r.waitFor(
        lock, [&] { return r.settledLocked(&earliest); }, timeoutMs);
}

bool ManualClock::Crank(int64_t timeoutMs) {
    int64_t due = 0;
    if (!WaitForExpiry(&due, timeoutMs)) {
        return false;
    }
    // With timers due at 100 and 250, one step stops at 100 and leaves the second armed. A timer
    // whose due time has been reached counts as busy, so the wait below cannot succeed before it
    // has fired. The two waits have a time-out each, and a false from the second leaves the time
    // already moved.
    AdvanceTo(due);
    return WaitUntilSettled(timeoutMs);
}
}  // namespace platform
