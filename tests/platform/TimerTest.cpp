// OneShotTimer and Event: firing at the due time, re-arming, cancelling, re-entry.

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Platform.h"

using platform::Event;
using platform::Now100ns;
using platform::OneShotTimer;

namespace {

constexpr int64_t kMs = 10000;  // 100-ns units per millisecond
constexpr int64_t kGenerousWaitMs = 5000;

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

}  // namespace

TEST(Clock, MonotonicIn100nsUnits) {
    const int64_t a = Now100ns();
    SleepMs(20);
    const int64_t b = Now100ns();
    EXPECT_GE(b - a, 20 * kMs);
    EXPECT_LT(b - a, kGenerousWaitMs * kMs);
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

TEST(Timer, FiresOnceNotBeforeDue) {
    Recorder r;
    OneShotTimer timer([&] { r.hit(); });
    const int64_t due = Now100ns() + 50 * kMs;
    timer.arm(due);
    ASSERT_TRUE(r.fired.waitFor(kGenerousWaitMs));
    EXPECT_GE(r.time(0), due);
    SleepMs(200);
    EXPECT_EQ(r.count(), 1u);
}

TEST(Timer, PastDueFiresAtOnce) {
    Recorder r;
    OneShotTimer timer([&] { r.hit(); });
    timer.arm(Now100ns() - 1000 * kMs);
    ASSERT_TRUE(r.fired.waitFor(kGenerousWaitMs));
    SleepMs(50);
    EXPECT_EQ(r.count(), 1u);
}

TEST(Timer, ReArmingReplacesPendingExpiry) {
    Recorder r;
    OneShotTimer timer([&] { r.hit(); });

    // A later due time replaces an earlier one: nothing at the first.
    const int64_t later = Now100ns() + 300 * kMs;
    timer.arm(Now100ns() + 30 * kMs);
    timer.arm(later);
    ASSERT_TRUE(r.fired.waitFor(kGenerousWaitMs));
    EXPECT_GE(r.time(0), later);

    // An earlier due time replaces a far one: it fires at the earlier time, and only once.
    timer.arm(Now100ns() + 3600 * 1000 * kMs);
    timer.arm(Now100ns() + 20 * kMs);
    ASSERT_TRUE(r.fired.waitFor(kGenerousWaitMs));
    SleepMs(100);
    EXPECT_EQ(r.count(), 2u);
}

TEST(Timer, CancelAndWaitCancelsPendingExpiry) {
    Recorder r;
    OneShotTimer timer([&] { r.hit(); });
    timer.arm(Now100ns() + 100 * kMs);
    timer.cancelAndWait();
    SleepMs(250);
    EXPECT_EQ(r.count(), 0u);

    // The timer still works afterwards.
    timer.arm(Now100ns());
    EXPECT_TRUE(r.fired.waitFor(kGenerousWaitMs));
}

TEST(Timer, CancelAndWaitWaitsForRunningCallbackAndWhatItArmed) {
    Event entered;
    std::atomic<bool> finished{false};
    std::atomic<int> calls{0};
    OneShotTimer* self = nullptr;
    OneShotTimer timer([&] {
        if (calls.fetch_add(1) > 0) {
            return;
        }
        entered.set();
        SleepMs(200);
        self->arm(Now100ns());  // would fire at once unless the cancel covers it
        finished = true;
    });
    self = &timer;
    timer.arm(Now100ns());
    ASSERT_TRUE(entered.waitFor(kGenerousWaitMs));
    timer.cancelAndWait();
    EXPECT_TRUE(finished.load());
    SleepMs(200);
    EXPECT_EQ(calls.load(), 1);
}

TEST(Timer, ArmFromInsideCallback) {
    std::atomic<int> calls{0};
    Event done;
    OneShotTimer* self = nullptr;
    OneShotTimer timer([&] {
        if (calls.fetch_add(1) + 1 < 5) {
            self->arm(Now100ns() + 5 * kMs);
        } else {
            done.set();
        }
    });
    self = &timer;
    timer.arm(Now100ns());
    ASSERT_TRUE(done.waitFor(kGenerousWaitMs));
    SleepMs(50);
    EXPECT_EQ(calls.load(), 5);
}

TEST(Timer, CancelAndWaitFromCallbackOnlyCancels) {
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
    timer.arm(Now100ns());
    ASSERT_TRUE(returned.waitFor(kGenerousWaitMs));
    SleepMs(100);
    EXPECT_EQ(calls.load(), 1);
}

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
    std::atomic<int> calls{0};
    for (int i = 0; i < 50; ++i) {
        OneShotTimer timer([&] { ++calls; });
        timer.arm(Now100ns() + 1000 * kMs);
    }
    EXPECT_EQ(calls.load(), 0);
}
