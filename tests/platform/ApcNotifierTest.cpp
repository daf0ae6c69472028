// ApcNotifier: a running QCoreApplication event loop runs the calls queued to its thread.

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <gtest/gtest.h>

#include "common/ApcNotifier.h"
#include "platform/Platform.h"

using platform::ApcQueue;

namespace {

// Calls from several threads; the event loop quits once `expected` have run.
struct Tally {
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    size_t expected = 0;

    void add(int v) {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(v);
        threads.push_back(std::this_thread::get_id());
        if (order.size() == expected) {
            QCoreApplication::quit();
        }
    }
};

struct Call {
    Tally* tally;
    int value;
};

void Record(void* arg) {
    auto* c = static_cast<Call*>(arg);
    c->tally->add(c->value);
}

// Runs the event loop until it quits or a generous limit passes; false on the limit.
bool RunLoop() {
    bool timedOut = false;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
        timedOut = true;
        QCoreApplication::quit();
    });
    guard.start(10000);
    QCoreApplication::exec();
    return !timedOut;
}

}  // namespace

TEST(ApcNotifierTest, EventLoopRunsCallsFromManyThreadsInOrder) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 1000;
    ApcNotifier notifier;
    ASSERT_TRUE(notifier.isValid());
    auto q = ApcQueue::current();
    EXPECT_EQ(notifier.queue(), q);

    Tally tally;
    tally.expected = kThreads * kPerThread;
    std::vector<std::vector<Call>> calls(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kPerThread; ++i) {
            calls[t].push_back({&tally, t * kPerThread + i});
        }
    }
    std::vector<std::thread> threads;
    // The threads start once the loop runs, so that calls arrive while it waits.
    QTimer::singleShot(0, [&] {
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (auto& c : calls[t]) {
                    q->queue(Record, &c);
                }
            });
        }
    });
    EXPECT_TRUE(RunLoop());
    for (auto& th : threads) {
        th.join();
    }
    std::lock_guard<std::mutex> lock(tally.mutex);
    ASSERT_EQ(tally.order.size(), tally.expected);
    std::vector<int> last(kThreads, -1);
    for (size_t i = 0; i < tally.order.size(); ++i) {
        const int t = tally.order[i] / kPerThread;
        EXPECT_GT(tally.order[i], last[t]);
        last[t] = tally.order[i];
        EXPECT_EQ(tally.threads[i], std::this_thread::get_id());
    }
}

TEST(ApcNotifierTest, NotifiersOfOneThreadShareTheQueue) {
    auto first = std::make_unique<ApcNotifier>();
    ApcNotifier second;
    ASSERT_TRUE(first->isValid());
    ASSERT_TRUE(second.isValid());
    first.reset();  // the remaining notifier still serves the thread

    Tally tally;
    tally.expected = 1;
    Call call{&tally, 1};
    std::thread t([&] { second.queue()->queue(Record, &call); });
    EXPECT_TRUE(RunLoop());
    t.join();
    EXPECT_EQ(tally.order, std::vector<int>{1});
}

TEST(ApcNotifierTest, CallMayDestroyTheNotifierThatRanIt) {
    struct Victim {
        std::unique_ptr<ApcNotifier> notifier;
        bool ran = false;
    } victim;
    victim.notifier = std::make_unique<ApcNotifier>();
    ASSERT_TRUE(victim.notifier->isValid());
    ApcQueue::current()->queue(
        [](void* arg) {
            auto* v = static_cast<Victim*>(arg);
            v->notifier.reset();
            v->ran = true;
            // Let the loop go round once more so the retired notifier is deleted.
            QTimer::singleShot(50, [] { QCoreApplication::quit(); });
        },
        &victim);
    EXPECT_TRUE(RunLoop());
    EXPECT_TRUE(victim.ran);

    // The same from inside a nested event loop that the call runs: the notifier goes while
    // the call is still in progress.
    victim.notifier = std::make_unique<ApcNotifier>();
    victim.ran = false;
    ApcQueue::current()->queue(
        [](void* arg) {
            auto* v = static_cast<Victim*>(arg);
            QEventLoop nested;
            QTimer::singleShot(0, [v] { v->notifier.reset(); });
            QTimer::singleShot(20, &nested, &QEventLoop::quit);
            nested.exec();
            v->ran = true;
            QTimer::singleShot(50, [] { QCoreApplication::quit(); });
        },
        &victim);
    EXPECT_TRUE(RunLoop());
    EXPECT_TRUE(victim.ran);
    EXPECT_FALSE(victim.notifier);

    // A new notifier on the same thread works afterwards.
    ApcNotifier again;
    ASSERT_TRUE(again.isValid());
    Tally tally;
    tally.expected = 1;
    Call call{&tally, 5};
    std::thread t([&] { again.queue()->queue(Record, &call); });
    EXPECT_TRUE(RunLoop());
    t.join();
    EXPECT_EQ(tally.order, std::vector<int>{5});
}

// Calls and the events posted to the thread run in the order they were queued, even when the
// thread finds them all pending as it wakes: the engine hands a seek's frame to the effect
// stage (which posts its processing) before it queues the show request, and at a clock tick
// queues the show request before it hands on the next frame. A call already run by an
// alertable wait is not run again, and does not pull later calls ahead of earlier events.
TEST(ApcNotifierTest, CallsAndPostedEventsRunInTheOrderQueued) {
    ApcNotifier notifier;
    ASSERT_TRUE(notifier.isValid());
    Tally tally;
    tally.expected = 8;
    Call calls[] = {{&tally, 1}, {&tally, 3}, {&tally, 5}, {&tally, 7}};
    QObject target;
    auto post = [&](int v) {
        QMetaObject::invokeMethod(
            &target, [&tally, v] { tally.add(v); }, Qt::QueuedConnection);
    };
    std::thread other([&] {
        for (int i = 0; i < 2; ++i) {
            notifier.queue()->queue(Record, &calls[i]);
            post(2 * i + 2);
        }
    });
    other.join();  // everything is pending before the loop starts
    // Calls 5 and 7: 5 is run at once by an alertable wait; 7 then waits for its turn.
    notifier.queue()->queue(Record, &calls[2]);
    post(6);
    EXPECT_EQ(platform::SleepAlertable(0), 3);  // 1, 3 and 5
    notifier.queue()->queue(Record, &calls[3]);
    post(8);
    EXPECT_TRUE(RunLoop());
    std::lock_guard<std::mutex> lock(tally.mutex);
    EXPECT_EQ(tally.order, std::vector<int>({1, 3, 5, 2, 4, 6, 7, 8}));
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
