// ApcQueue, SleepAlertable and Thread::joinAlertable.

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Platform.h"

using platform::ApcQueue;
using platform::Event;
using platform::Now100ns;
using platform::SleepAlertable;
using platform::Thread;

namespace {

// Now100ns counts in steps of 100 ns, so a millisecond is 10000 of them. Limits passed to
// SleepAlertable and waitFor are plain milliseconds and are not multiplied by this.
constexpr int64_t kMs = 10000;
// An upper bound against hangs, not an expected duration: compared with Now100ns it is 5000 *
// 10000 = 50,000,000 units.
constexpr int64_t kGenerousWaitMs = 5000;

// What ran, on which thread, in which order.
struct Log {
    // Guards both vectors, which add() grows together, so entry i of each describes the same call.
    // The tests read the vectors without it once no call can still be running.
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    void add(int v) {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(v);
        threads.push_back(std::this_thread::get_id());
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return order.size();
    }
};

// The queue gets only a pointer to a Call, so it must stay in place until it has run. Tests that
// keep Calls in a vector fill it completely before queuing the first address, since a later
// push_back could move the elements.
struct Call {
    Log* log;
    int value;
};

void Record(void* arg) {
    auto* c = static_cast<Call*>(arg);
    c->log->add(c->value);
}

// Runs the calling thread's APCs until `n` have run or the generous limit passes.
void RunUntil(Log& log, size_t n) {
    // Sleeping in slices of at most 100 ms lets the loop look at the limit again even when no call
    // arrives. The caller can't tell which condition ended it and has to check the log's size.
    const int64_t limit = Now100ns() + kGenerousWaitMs * kMs;
    while (log.size() < n && Now100ns() < limit) {
        SleepAlertable(100);
    }
}

}  // namespace

TEST(Apc, CurrentIsPerThread) {
    auto mine = ApcQueue::current();
    EXPECT_EQ(mine, ApcQueue::current());
    EXPECT_TRUE(mine->isOwnerThread());
    EXPECT_GE(mine->fd(), 0);
    // Holding the pointer keeps the queue object alive after its thread has ended, so the
    // comparison below is between two live objects and not with a reused address.
    std::shared_ptr<ApcQueue> other;
    std::thread([&] { other = ApcQueue::current(); }).join();
    EXPECT_NE(mine, other);
    EXPECT_FALSE(other->isOwnerThread());
}

TEST(Apc, RunsOnlyOnOwnerThreadInOrder) {
    auto q = ApcQueue::current();
    Log log;
    std::vector<Call> calls;
    for (int i = 0; i < 5; ++i) {
        calls.push_back({&log, i});
    }
    for (auto& c : calls) {
        ASSERT_TRUE(q->queue(Record, &c));
    }
    int ranElsewhere = -1;
    // A pass on a foreign thread returns 0 and leaves the calls queued, which the count of 5 on
    // the owner thread confirms.
    std::thread([&] { ranElsewhere = q->runPending(); }).join();
    EXPECT_EQ(ranElsewhere, 0);
    EXPECT_EQ(log.size(), 0u);

    EXPECT_EQ(q->runPending(), 5);
    EXPECT_EQ(log.order, (std::vector<int>{0, 1, 2, 3, 4}));
    for (auto id : log.threads) {
        EXPECT_EQ(id, std::this_thread::get_id());
    }
    EXPECT_EQ(q->runPending(), 0);
}

TEST(Apc, CallQueuedWhileRunningRunsInSamePass) {
    auto q = ApcQueue::current();
    Log log;
    // The first call queues the second while runPending is still working, and the count of 2
    // includes that late arrival.
    struct Chain {
        Log* log;
        ApcQueue* q;
        Call next;
    } chain{&log, q.get(), {&log, 2}};
    q->queue(
        [](void* arg) {
            auto* c = static_cast<Chain*>(arg);
            c->log->add(1);
            c->q->queue(Record, &c->next);
        },
        &chain);
    EXPECT_EQ(q->runPending(), 2);
    EXPECT_EQ(log.order, (std::vector<int>{1, 2}));
}

TEST(Apc, SleepAlertableRunsCallsFromOtherThreadsAndReturnsEarly) {
    auto q = ApcQueue::current();
    Log log;
    Call call{&log, 7};
    std::thread t([&] {
        // The delay makes it likely that the main thread is already asleep when the call comes;
        // the test also holds if it is not.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        q->queue(Record, &call);
    });
    const int64_t start = Now100ns();
    int ran = 0;
    while (ran == 0 && Now100ns() - start < kGenerousWaitMs * kMs) {
        ran = SleepAlertable(kGenerousWaitMs);
    }
    t.join();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(log.order, std::vector<int>{7});
    EXPECT_EQ(log.threads[0], std::this_thread::get_id());
}

TEST(Apc, SleepAlertableWithoutCallsSleepsItsTime) {
    const int64_t start = Now100ns();
    EXPECT_EQ(SleepAlertable(60), 0);
    const int64_t slept = Now100ns() - start;
    // The lower bound is exact, 60 * 10000 = 600,000 units, while the upper one is loose so that a
    // busy machine passes.
    EXPECT_GE(slept, 60 * kMs);
    EXPECT_LT(slept, kGenerousWaitMs * kMs);
    EXPECT_EQ(SleepAlertable(0), 0);
}

TEST(Apc, ManyThreadsQueueAtOnceEachInOrder) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;
    auto q = ApcQueue::current();
    Log log;
    std::vector<std::vector<Call>> calls(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kPerThread; ++i) {
            // The value carries both the thread and the position: t = 2, i = 5 gives 4005, and
            // 4005 / 2000 gives back thread 2.
            calls[t].push_back({&log, t * kPerThread + i});
        }
    }
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Holds the threads until all have been created, so that their queue calls really
            // compete.
            while (!go) {
                std::this_thread::yield();
            }
            for (auto& c : calls[t]) {
                q->queue(Record, &c);
            }
        });
    }
    go = true;
    RunUntil(log, kThreads * kPerThread);
    for (auto& th : threads) {
        th.join();
    }
    // After the joins nothing more can arrive, so this pass collects whatever RunUntil left behind
    // if it stopped at its limit.
    q->runPending();
    ASSERT_EQ(log.size(), size_t(kThreads * kPerThread));
    // Starting at -1 lets thread 0's first value, 0, count as an increase. Order between threads
    // is free; strictly rising values within each, with 8000 entries in total, mean that each call
    // ran exactly once.
    std::vector<int> last(kThreads, -1);
    for (size_t i = 0; i < log.order.size(); ++i) {
        const int t = log.order[i] / kPerThread;
        EXPECT_GT(log.order[i], last[t]);
        last[t] = log.order[i];
        EXPECT_EQ(log.threads[i], std::this_thread::get_id());
    }
}

TEST(Apc, JoinAlertableRunsCallsWhileWaiting) {
    auto q = ApcQueue::current();
    Log log;
    Call first{&log, 1};
    Call second{&log, 2};
    Event ran;
    struct Signal {
        Log* log;
        Event* ran;
    } signal{&log, &ran};
    Thread worker;
    EXPECT_FALSE(worker.started());
    worker.start([&] {
        q->queue(Record, &first);
        q->queue(Record, &second);
        // Queued last, so the event is set only after calls 1 and 2 have run. With a join that ran
        // no calls, the worker's wait would time out and fail the test instead of hanging it.
        q->queue(
            [](void* arg) {
                auto* s = static_cast<Signal*>(arg);
                s->log->add(3);
                s->ran->set();
            },
            &signal);
        // Ends only once the joining thread has run the calls: the join must be alertable.
        EXPECT_TRUE(ran.waitFor(kGenerousWaitMs));
    });
    EXPECT_TRUE(worker.started());
    worker.joinAlertable();
    EXPECT_FALSE(worker.started());
    EXPECT_EQ(log.order, (std::vector<int>{1, 2, 3}));
    for (auto id : log.threads) {
        EXPECT_EQ(id, std::this_thread::get_id());
    }
}

TEST(Apc, JoinAlertableOfFinishedOrUnstartedThread) {
    Thread never;
    never.joinAlertable();
    Thread quick;
    std::atomic<bool> ran{false};
    quick.start([&] { ran = true; });
    // Gives the thread time to end, so that the join most likely meets a finished one; the second
    // round below has no such pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    quick.joinAlertable();
    EXPECT_TRUE(ran.load());
    // A Thread may be started again after its join.
    ran = false;
    quick.start([&] { ran = true; });
    quick.joinAlertable();
    EXPECT_TRUE(ran.load());
}

TEST(Apc, QueueOfEndedThreadRefusesCalls) {
    std::shared_ptr<ApcQueue> q;
    Log log;
    Call before{&log, 1};
    Call after{&log, 2};
    std::thread([&] {
        q = ApcQueue::current();
        EXPECT_TRUE(q->queue(Record, &before));  // never run: the thread ends first
    }).join();
    // The shared pointer outlives the thread, so the queue can still be asked, and it reports the
    // refusal by returning false.
    EXPECT_FALSE(q->queue(Record, &after));
    EXPECT_EQ(log.size(), 0u);
}
