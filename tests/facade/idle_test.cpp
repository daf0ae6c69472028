// A paused player is silent: for five seconds no thread of the component runs (its CPU time
// stays within a tick or so) or even wakes, whatever state the pause left the audio device in,
// and play afterwards goes on. The host sits in a blocking Qt event loop meanwhile, as a host's
// exec() does, so its thread (where the effect manager and the engine's queued calls run) is
// watched too. The test has an X server of its own: other tests' windows coming and going over
// the preview window would wake its thread with events.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "VelaPlayer.h"
#include "output/XServer.h"
#include "support/Clips.h"
#include "support/EventLoop.h"
#include "support/ThreadActivity.h"
#include "velacompositor/VelaImage.h"

namespace {

// The threads that were here before any player (the test's own, a sanitizer's) are not the
// component's; the host thread is, as the component runs calls there.
const std::map<int, ThreadActivity>* g_notComponents = nullptr;

// What the host has seen, counted where each signal is emitted.
struct Seen {
    std::atomic<int> frames{0};
    std::atomic<int> timeUpdates{0};
    std::atomic<int> pauses{0};
    std::atomic<int> seeks{0};
    std::atomic<int> audioTimes{0};
    std::atomic<double> programmeTime{0};

    void watch(VelaPlayer* p) {
        auto on = [p](auto signal, auto fn) {
            QObject::connect(p, signal, p, fn, Qt::DirectConnection);
        };
        on(&VelaPlayer::sigVideoFrame, [this](int, const VelaImage*) { ++frames; });
        on(&VelaPlayer::sigTimeUpdate, [this](int, const QString&, const QString& total) {
            programmeTime = total.toDouble();
            ++timeUpdates;
        });
        on(&VelaPlayer::sigPause, [this](const QString&) { ++pauses; });
        on(&VelaPlayer::sigSeekTimeUpdate,
           [this](bool, int, const QString&, const QString&) { ++seeks; });
        on(&VelaPlayer::sigAudioTime, [this](const QString&) { ++audioTimes; });
    }
};

// The host idles in a blocking event loop for `ms`, woken only by its one timer.
void IdleFor(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

struct IdleCase {
    const char* name;
    bool windowMode;
    bool effects;
    double clipEnd;    // the programme: h264_aac.mp4 from 0 to here
    bool toTheEnd;     // paused by the end of the programme (device reset), not by the host
    bool countFrames;  // frames reach the host as sigVideoFrame (not drawn in the window)
};

class Idle : public ::testing::TestWithParam<IdleCase> {};

}  // namespace

TEST_P(Idle, NoThreadRunsWhilePausedAndPlayGoesOn) {
    const IdleCase c = GetParam();
    const int host = static_cast<int>(gettid());
    const std::map<int, ThreadActivity>& before = *g_notComponents;

    VelaPlayer* p = CreateVideo(false, c.windowMode, false, c.effects);
    Seen seen;
    seen.watch(p);
    ASSERT_TRUE(p->AppendVideo(QString::fromStdString(ClipPath("h264_aac.mp4")), "0",
                               QString::number(c.clipEnd)));
    if (c.toTheEnd) {
        // The end rewinds to the start, paused: the seek's report follows the pause.
        ASSERT_TRUE(RunUntil(
            [&] { return seen.audioTimes > 0 && seen.pauses > 0 && seen.seeks >= 2; }, 20000));
    } else {
        ASSERT_TRUE(RunUntil([&] { return seen.timeUpdates >= 10; }, 20000));
        p->Pause();
        ASSERT_TRUE(RunUntil([&] { return seen.pauses > 0; }, 5000));
    }
    ASSERT_TRUE(p->GetPaused());
    IdleFor(300);  // the pause settles: the last frame handed on, the device's last pull

    const std::map<int, ThreadActivity> start = SnapshotThreads();
    const int framesAtPause = seen.frames;
    const int timesAtPause = seen.timeUpdates;
    IdleFor(5000);
    const std::map<int, ThreadActivity> delta = ThreadDelta(start, SnapshotThreads());

    // A thread that sleeps on a timer wakes 10 to 50 times a second; one that sleeps until it
    // is told wakes not at all. The host thread wakes for its timer and the reads above.
    std::ostringstream busy;
    for (const auto& kv : delta) {
        if (kv.first != host && before.count(kv.first)) {
            continue;
        }
        const ThreadActivity& a = kv.second;
        const long long maxSwitches = kv.first == host ? 6 : 3;
        if (a.ticks > 2 || a.switches > maxSwitches) {
            busy << " " << kv.first << " (" << a.name << "): " << a.ticks << " ticks, "
                 << a.switches << " wakes;";
        }
    }
    EXPECT_EQ(busy.str(), "") << "threads that ran while paused";
    EXPECT_EQ(seen.frames, framesAtPause);
    EXPECT_EQ(seen.timeUpdates, timesAtPause);

    // Play goes on: the clock ticks again, time moves on and frames come (from the start of
    // the programme after its end).
    const double pausedAt = c.toTheEnd ? 0.0 : seen.programmeTime.load();
    p->Play();
    EXPECT_TRUE(RunUntil(
        [&] {
            return seen.timeUpdates >= timesAtPause + 10 && seen.programmeTime > pausedAt + 0.2 &&
                   (!c.countFrames || seen.frames >= framesAtPause + 5);
        },
        10000))
        << seen.timeUpdates << " time reports, at " << seen.programmeTime << " s, " << seen.frames
        << " frames";
    p->Release();
}

INSTANTIATE_TEST_SUITE_P(
    Pauses, Idle,
    ::testing::Values(IdleCase{"EffectsWhilePlaying", false, true, 4.0, false, true},
                      IdleCase{"AtTheEndOfTheProgramme", false, false, 0.6, true, true},
                      IdleCase{"WindowWhilePlaying", true, false, 4.0, false, false}),
    [](const ::testing::TestParamInfo<IdleCase>& i) { return std::string(i.param.name); });

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (!xtest::StartServer()) {
        std::fprintf(stderr, "no X server\n");
        xtest::StopServer();
        return 1;
    }
    QCoreApplication app(argc, argv);
    // ThreadSanitizer starts its own thread (which wakes ten times a second) with the first
    // thread a program makes: made here, it is no player's.
    std::thread([] {}).join();
    const std::map<int, ThreadActivity> notComponents = SnapshotThreads();
    g_notComponents = &notComponents;
    const int rc = RUN_ALL_TESTS();
    xtest::StopServer();
    return rc;
}
