// OneShotTimer and Event: firing at the due time, re-arming, cancelling, re-entry; and the
// manual clock that lets a test step the timers' time.
//
// Tests of what a timer does at which time step a ManualClock, so that a busy machine cannot
// reorder an expiry and the test's next step. A few run on the real clock, where only a lower
// bound of time or an order of events is checked.

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <time.h>

#include "platform/Platform.h"

using platform::Event;
using platform::ManualClock;
using platform::Now100ns;
using platform::OneShotTimer;

namespace {

constexpr int64_t kMs = 10000;  // 100-ns units per millisecond
// Hang guard only: every wait below ends on an event long before.
constexpr int64_t kGenerousWaitMs = 30000;

void SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Counts expiries and records when each one ran.
struct Recorder {
    std::mutex mutex;
    std::vector<int64_t> times;
    Event fired;

    void hit() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            times.push_back(Now100ns());
        }
        fired.set();
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return times.size();
    }
    int64_t time(size_t i) {
        std::lock_guard<std::mutex> lock(mutex);
        return times.at(i);
    }
};

int64_t Monotonic100ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
}

}  // namespace

TEST(Clock, MonotonicIn100nsUnits) {
    const int64_t a = Now100ns();
    SleepMs(20);
    const int64_t b = Now100ns();
    EXPECT_GE(b - a, 20 * kMs);
    EXPECT_LT(b - a, kGenerousWaitMs * kMs);
}

// While a manual clock exists the playback clock is its time, which moves only forward and
// only when told; afterwards it is the real clock again.
TEST(Clock, ManualClockReplacesTheRealOneWhileItExists) {
    {
        ManualClock clock(5 * kMs);
        EXPECT_EQ(Now100ns(), 5 * kMs);
        SleepMs(5);
        EXPECT_EQ(Now100ns(), 5 * kMs);
        clock.Advance(40 * kMs);
        EXPECT_EQ(Now100ns(), 45 * kMs);
        clock.AdvanceTo(10 * kMs);  // never back
        EXPECT_EQ(clock.Now(), 45 * kMs);
        EXPECT_TRUE(clock.Settled());  // no timer at all
        int64_t due = 0;
        EXPECT_FALSE(clock.NextExpiry(&due));
    }
    const int64_t real = Monotonic100ns();
    EXPECT_NEAR(static_cast<double>(Now100ns()), static_cast<double>(real), 1000.0 * kMs);
}

TEST(EventTest, AutoResetsAfterOneWait) {
    Event e;
    EXPECT_FALSE(e.waitFor(0));
    e.set();
    e.set();  // not counted: a second set before the wait is the same signal
    EXPECT_TRUE(e.waitFor(0));
    EXPECT_FALSE(e.waitFor(10));

    std::thread t([&] {
        SleepMs(20);
        e.set();
    });
    e.wait();
    t.join();
    EXPECT_FALSE(e.waitFor(0));

    std::thread u([&] {
        SleepMs(20);
        e.set();
    });
    EXPECT_TRUE(e.waitFor(-1));  // no limit
    u.join();
}

// On the real clock: an expiry never comes before its due time, and comes once; one in the
// past comes at once.
TEST(Timer, FiresOnceNotBeforeDueOnTheRealClock) {
    Recorder r;
    OneShotTimer timer([&] { r.hit(); });
    const int64_t due = Now100ns() + 50 * kMs;
    timer.arm(due);
    ASSERT_TRUE(r.fired.waitFor(kGenerousWaitMs));
    EXPECT_GE(r.time(0), due);
    EXPECT_FALSE(timer.isSet());
    timer.arm(Now100ns() - 1000 * kMs);
    ASSERT_TRUE(r.fired.waitFor(kGenerousWaitMs));
    timer.cancelAndWait();
    EXPECT_EQ(r.count(), 2u);
}

TEST(Timer, FiresOnceAtItsDueTime) {
    ManualClock clock(1000 * kMs);
    Recorder r;
    OneShotTimer timer([&] { r.hit(); });
    const int64_t due = clock.Now() + 50 * kMs;
    timer.arm(due);
    EXPECT_TRUE(timer.isSet());
    int64_t next = 0;
    ASSERT_TRUE(clock.NextExpiry(&next));
    EXPECT_EQ(next, due);

    clock.AdvanceTo(due - 1);
    ASSERT_TRUE(clock.WaitUntilSettled(kGenerousWaitMs));
    EXPECT_EQ(r.count(), 0u) << "fired before its due time";

    clock.AdvanceTo(due);
    ASSERT_TRUE(r.fired.waitFor(kGenerousWaitMs));
    EXPECT_EQ(r.time(0), due);
    clock.Advance(200 * kMs);
    ASSERT_TRUE(clock.WaitUntilSettled(kGenerousWaitMs));
    EXPECT_EQ(r.count(), 1u);
    EXPECT_FALSE(clock.NextExpiry(&next));

    // A due time in the past fires at once, without the clock moving.
    timer.arm(clock.Now() - 1000 * kMs);
    ASSERT_TRUE(r.fired.waitFor(kGenerousWaitMs));
    ASSERT_TRUE(clock.WaitUntilSettled(kGenerousWaitMs));
    EXPECT_EQ(r.count(), 2u);
    EXPECT_EQ(r.time(1), clock.Now());
}

TEST(Timer, ReArmingReplacesPendingExpiry) {
    ManualClock clock;
    Recorder r;
    OneShotTimer timer([&] { r.hit(); });

    // A later due time replaces an earlier one: nothing at the first.
    const int64_t later = clock.Now() + 300 * kMs;
    timer.arm(clock.Now() + 30 * kMs);
    timer.arm(later);
    clock.Advance(30 * kMs);
    ASSERT_TRUE(clock.WaitUntilSettled(kGenerousWaitMs));
    EXPECT_EQ(r.count(), 0u);
    ASSERT_TRUE(clock.Crank(kGenerousWaitMs));
    ASSERT_EQ(r.count(), 1u);
    EXPECT_EQ(r.time(0), later);

    // An earlier due time replaces a far one: it fires at the earlier time, and only once.
    const int64_t sooner = clock.Now() + 20 * kMs;
    timer.arm(clock.Now() + 3600 * 1000 * kMs);
    timer.arm(sooner);
    ASSERT_TRUE(clock.Crank(kGenerousWaitMs));
    ASSERT_EQ(r.count(), 2u);
    EXPECT_EQ(r.time(1), sooner);
    clock.Advance(3600 * 1000 * kMs);
    ASSERT_TRUE(clock.WaitUntilSettled(kGenerousWaitMs));
    EXPECT_EQ(r.count(), 2u);
}

TEST(Timer, CancelAndWaitCancelsPendingExpiry) {
    ManualClock clock;
    Recorder r;
    OneShotTimer timer([&] { r.hit(); });
    timer.arm(clock.Now() + 100 * kMs);
    timer.cancelAndWait();
    EXPECT_FALSE(timer.isSet());
    clock.Advance(250 * kMs);
    ASSERT_TRUE(clock.WaitUntilSettled(kGenerousWaitMs));
    EXPECT_EQ(r.count(), 0u);

    // The timer still works afterwards.
    timer.arm(clock.Now());
    EXPECT_TRUE(r.fired.waitFor(kGenerousWaitMs));
}

// The callback holds on until the cancel has begun (its far expiry is cancelled), then arms an
// expiry due at once: the cancel waits for the callback and covers what it armed.
TEST(Timer, CancelAndWaitWaitsForRunningCallbackAndWhatItArmed) {
    ManualClock clock;
    Event entered;
    std::atomic<bool> finished{false};
    std::atomic<bool> cancelSeen{false};
    std::atomic<int> calls{0};
    OneShotTimer* self = nullptr;
    OneShotTimer timer([&] {
        if (calls.fetch_add(1) > 0) {
            return;
        }
        self->arm(Now100ns() + 3600 * 1000 * kMs);
        entered.set();
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (self->isSet() && std::chrono::steady_clock::now() < limit) {
            std::this_thread::yield();
        }
        cancelSeen = !self->isSet();
        self->arm(Now100ns());  // would fire at once unless the cancel covers it
        finished = true;
    });
    self = &timer;
    timer.arm(clock.Now());
    ASSERT_TRUE(entered.waitFor(kGenerousWaitMs));
    timer.cancelAndWait();
    EXPECT_TRUE(cancelSeen.load());
    EXPECT_TRUE(finished.load());
    EXPECT_FALSE(timer.isSet());
    ASSERT_TRUE(clock.WaitUntilSettled(kGenerousWaitMs));
    EXPECT_EQ(calls.load(), 1);
}

// A callback that re-arms itself is stepped expiry by expiry, as the engine's clock is.
TEST(Timer, ArmFromInsideCallback) {
    ManualClock clock(7 * kMs);
    std::vector<int64_t> times;  // written by the callback, read once the clock has settled
    OneShotTimer* self = nullptr;
    OneShotTimer timer([&] {
        times.push_back(Now100ns());
        if (times.size() < 5) {
            self->arm(Now100ns() + 40 * kMs);
        }
    });
    self = &timer;
    timer.arm(clock.Now());
    ASSERT_TRUE(clock.WaitUntilSettled(kGenerousWaitMs));
    for (int i = 1; i < 5; ++i) {
        ASSERT_TRUE(clock.Crank(kGenerousWaitMs)) << i;
    }
    int64_t due = 0;
    EXPECT_FALSE(clock.NextExpiry(&due));
    EXPECT_EQ(times, (std::vector<int64_t>{7 * kMs, 47 * kMs, 87 * kMs, 127 * kMs, 167 * kMs}));
    EXPECT_FALSE(clock.Crank(50)) << "nothing is armed";
}

TEST(Timer, CancelAndWaitFromCallbackOnlyCancels) {
    ManualClock clock;
    std::atomic<int> calls{0};
    Event returned;
    OneShotTimer* self = nullptr;
    OneShotTimer timer([&] {
        ++calls;
        self->arm(Now100ns());
        self->cancelAndWait();  // must not wait for itself
        returned.set();
    });
    self = &timer;
    timer.arm(clock.Now());
    ASSERT_TRUE(returned.waitFor(kGenerousWaitMs));
    ASSERT_TRUE(clock.WaitUntilSettled(kGenerousWaitMs));
    int64_t due = 0;
    EXPECT_FALSE(clock.NextExpiry(&due));
    EXPECT_EQ(calls.load(), 1);
}

// On the real clock, where the timer's own thread waits for the time.
TEST(Timer, ArmAndCancelFromManyThreads) {
    std::atomic<int> calls{0};
    OneShotTimer timer([&] { ++calls; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                timer.arm(Now100ns() + (i % 3) * kMs);
                if ((i + t) % 7 == 0) {
                    timer.cancelAndWait();
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    timer.cancelAndWait();
    const int settled = calls.load();
    SleepMs(50);
    EXPECT_EQ(calls.load(), settled);
}

TEST(Timer, DestroyedWhileArmedNeverFires) {
    ManualClock clock;
    std::atomic<int> calls{0};
    for (int i = 0; i < 50; ++i) {
        OneShotTimer timer([&] { ++calls; });
        timer.arm(clock.Now() + 1000 * kMs);
    }
    clock.Advance(2000 * kMs);
    EXPECT_TRUE(clock.Settled());
    EXPECT_EQ(calls.load(), 0);
}
