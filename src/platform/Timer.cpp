#include <algorithm>
#include <utility>

#include "platform/ClockSource.h"

namespace platform {

namespace {

// std::chrono::steady_clock is CLOCK_MONOTONIC in libstdc++, so a RealNow100ns value maps onto
// its time points directly.
std::chrono::steady_clock::time_point ToSteady(int64_t t100ns) {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::nanoseconds(t100ns * 100)));
}

}  // namespace

void OneShotTimer::stateChanged() {
    if (!gManualActive.load()) {
        return;
    }
    TimerRegistry& r = TimerRegistry::get();
    // Taken and released so that a waiter between its look and its wait cannot miss this.
    { std::lock_guard<std::mutex> g(r.mutex); }
    r.changed.notify_all();
}

// ---- OneShotTimer ----

OneShotTimer::OneShotTimer(std::function<void()> callback) : callback_(std::move(callback)) {
    {
        TimerRegistry& r = TimerRegistry::get();
        std::lock_guard<std::mutex> g(r.mutex);
        r.timers.push_back(this);
    }
    try {
        thread_ = std::thread([this] { run(); });
    } catch (...) {  // no thread to be had: the timer is not made
        TimerRegistry& r = TimerRegistry::get();
        std::lock_guard<std::mutex> g(r.mutex);
        r.timers.erase(std::find(r.timers.begin(), r.timers.end(), this));
        throw;
    }
}

OneShotTimer::~OneShotTimer() {
    {
        TimerRegistry& r = TimerRegistry::get();
        std::lock_guard<std::mutex> g(r.mutex);
        r.timers.erase(std::find(r.timers.begin(), r.timers.end(), this));
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
        armed_ = false;
        cv_.notify_all();
    }
    thread_.join();
    stateChanged();
}

void OneShotTimer::arm(int64_t due) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        armed_ = true;
        due_ = due;
        cv_.notify_all();
    }
    stateChanged();
}

bool OneShotTimer::isSet() {
    std::lock_guard<std::mutex> lock(mutex_);
    return armed_;
}

void OneShotTimer::cancelAndWait() {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        armed_ = false;
        if (std::this_thread::get_id() != thread_.get_id()) {
            // (Inside the callback it only cancels: waiting for itself would never end.)
            ++cancelWaiters_;
            idleCv_.wait(lock, [this] { return !running_; });
            --cancelWaiters_;
            // Whatever the finished callback armed is cancelled as well.
            armed_ = false;
        }
    }
    stateChanged();
}

void OneShotTimer::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!quit_) {
        if (!armed_) {
            cv_.wait(lock);
            continue;
        }
        const int64_t due = due_;
        const int64_t now = Now100ns();
        if (now < due) {
            if (gManualActive.load()) {
                cv_.wait(lock);  // the manual clock wakes its timers when it moves
            } else {
                // Far expiries are waited for in steps of at most an hour.
                const int64_t hour = int64_t(3600) * 10000000;
                cv_.wait_until(lock, ToSteady(due - now > hour ? now + hour : due));
            }
            continue;  // re-check: re-armed, cancelled, or not yet due
        }
        armed_ = false;
        running_ = true;
        lock.unlock();
        callback_();
        lock.lock();
        running_ = false;
        // A canceller is waiting for this callback: the expiry it armed must not fire before
        // the canceller gets the lock back.
        if (cancelWaiters_ > 0) {
            armed_ = false;
        }
        idleCv_.notify_all();
        lock.unlock();
        stateChanged();
        lock.lock();
    }
}
}  // namespace platform
