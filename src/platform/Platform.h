#pragma once

// The small platform layer the engine is written against: auto-reset event, one-shot timer
// with its own callback thread, per-thread queue of asynchronous procedure calls, and the
// monotonic clock in 100-ns units. No Qt in here.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {

// The playback clock in 100-ns units: CLOCK_MONOTONIC, which never jumps when the wall clock is
// set, or the ManualClock of a test while one exists. OneShotTimer due times are on this scale.
// (The layer's own waits, such as SleepAlertable and Event::waitFor, always take real time.)
int64_t Now100ns();

class OneShotTimer;

// A clock that moves only when told, after GStreamer's GstTestClock. While one exists,
// Now100ns reads it and every OneShotTimer waits for it instead of for real time, so a test
// steps the engine's time and knows when the engine has caught up. Make it before the objects
// whose timers it drives and destroy it after them; one exists at a time.
class ManualClock {
public:
    explicit ManualClock(int64_t start = 0);
    ~ManualClock();
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    int64_t Now() const;
    // Moves the time forward (a time in the past is ignored) and wakes the timers due by then.
    // It does not wait for their callbacks.
    void AdvanceTo(int64_t time);
    void Advance(int64_t ticks) { AdvanceTo(Now() + ticks); }

    // True when every timer is at rest: none is running its callback and none is due. Timers
    // armed for a later time are at rest.
    bool Settled() const;
    // True when every timer is at rest and at least one is armed; *due is the earliest expiry.
    bool NextExpiry(int64_t* due) const;
    // Waits until NextExpiry holds (true) or `timeoutMs` of real time pass (false).
    bool WaitForExpiry(int64_t* due, int64_t timeoutMs);
    // Waits until Settled holds (true) or `timeoutMs` of real time pass (false).
    bool WaitUntilSettled(int64_t timeoutMs);
    // One step, as GstTestClock's crank: waits for a pending expiry, moves the time to it and
    // waits until its callback (and whatever it made due) has run. False on the time-out.
    bool Crank(int64_t timeoutMs);
};

// Auto-reset event: set() wakes one wait(), and the event resets as that wait returns.
class Event {
public:
    void set();
    void wait();
    // Returns true when the event was set within the timeout (negative: no limit).
    bool waitFor(int64_t milliseconds);
    // Whether a thread is blocked in wait() with the event not set (tests: a worker at rest).
    bool waiterBlocked();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool signalled_ = false;  // guarded by mutex_
    int waiters_ = 0;         // guarded by mutex_: threads inside wait() or waitFor()
};

// One-shot timer with its own callback thread.
class OneShotTimer {
public:
    explicit OneShotTimer(std::function<void()> callback);
    // Cancels a pending expiry and waits for a running callback. Not from the callback itself.
    ~OneShotTimer();
    OneShotTimer(const OneShotTimer&) = delete;
    OneShotTimer& operator=(const OneShotTimer&) = delete;

    // Fires once at the absolute time `due` (Now100ns scale), replacing any pending expiry.
    // A due time in the past fires at once. May be called from the callback itself.
    void arm(int64_t due);
    // Whether an expiry is pending (armed and not yet fired or cancelled).
    bool isSet();
    // Cancels a pending expiry and waits for a running callback to finish; an expiry that
    // the running callback armed meanwhile is cancelled too. From the callback thread
    // itself it only cancels.
    void cancelAndWait();

private:
    friend struct TimerRegistry;
    void run();
    // With mutex_ held: a callback runs or is due by `now`.
    bool busyLocked(int64_t now) const { return running_ || (armed_ && due_ <= now); }
    // Lets a waiting ManualClock look again, once this timer's state has changed.
    static void stateChanged();

    std::function<void()> callback_;
    std::mutex mutex_;  // guards the state below, up to thread_
    std::condition_variable cv_;
    bool armed_ = false;
    int64_t due_ = 0;
    std::condition_variable idleCv_;  // signalled when a callback returns
    bool running_ = false;            // a callback is executing
    int cancelWaiters_ = 0;           // threads inside cancelAndWait
    bool quit_ = false;
    std::thread thread_;
};

// Queue of asynchronous procedure calls owned by one thread. Any thread may queue; the
// owning thread runs them in order when it waits alertably, or each in its turn from an event
// loop the queue is bound to (bind).
class ApcQueue {
public:
    using Function = void (*)(void*);

    // The calling thread's queue, created on first use.
    static std::shared_ptr<ApcQueue> current();

    ~ApcQueue();
    ApcQueue(const ApcQueue&) = delete;
    ApcQueue& operator=(const ApcQueue&) = delete;

    // Thread-safe. Returns false only if the queue could not take the call (its owning thread
    // has ended, or the eventfd could not be created).
    bool queue(Function fn, void* arg);
    // An eventfd that is readable while calls are pending.
    int fd() const { return fd_; }
    // Runs the pending calls on the owning thread; returns how many ran. Calls queued
    // while running are run too. Does nothing on any other thread.
    int runPending();
    bool isOwnerThread() const;

    // Binds the queue to an event loop with a queue of its own: each call queued from now on
    // is announced to `post` (on the queueing thread, with the call's number), and the loop
    // runs runUpTo(number) when the announcement's turn comes. Calls and the loop's own
    // events then run in the order they were queued. If calls are pending, one announcement
    // for them is made at once. A null `post` unbinds; after it returns no announcement is
    // made or in progress.
    using Post = void (*)(void* context, uint64_t number);
    void bind(Post post, void* context);
    // Runs the pending calls numbered up to `number`, oldest first, on the owning thread.
    int runUpTo(uint64_t number);

private:
    ApcQueue();
    // Called as the owning thread ends: later calls are refused, pending ones dropped.
    void close();
    friend struct ApcQueueHolder;

    struct Item {
        Function fn;
        void* arg;
        uint64_t number;
    };
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int fd_ = -1;
};

// Sleeps up to `milliseconds` on the calling thread's queue, running APCs that arrive; returns
// early, after running them, once any have run (as an alertable sleep does). A negative time
// waits without limit. Returns how many calls ran.
int SleepAlertable(int64_t milliseconds);

// A thread that can be joined alertably.
class Thread {
public:
    Thread() = default;
    ~Thread();  // joins if still joinable
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    void start(std::function<void()> body);
    bool started() const;
    // Waits for the thread to end, running the calling thread's APCs meanwhile.
    void joinAlertable();

private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace platform
