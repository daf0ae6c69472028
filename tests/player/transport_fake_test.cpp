// The transport driven without media and without real time: made-up files (FakeFrameSource)
// read by the engine on a manual clock, as tables of requests with the frames shown and the
// reports they must give, in order.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "support/EngineRecorder.h"
#include "support/FakeFrameSource.h"
#include "support/PlayerProbe.h"

namespace {

constexpr double kFps = 25;

struct FakeEngine {
    explicit FakeEngine(int cacheMegabytes = -1) : rec(player) {
        player.SetDecoderFactory(
            [this](IDecoderCallback* reports) { return new FakeFrameSource(reports, files); });
        player.Init(&rec, false, false, false);
        if (cacheMegabytes >= 0) {
            player.SetFrameCacheLimit(cacheMegabytes);
        }
    }
    ~FakeEngine() { player.Shutdown(); }

    // Runs this thread's queued calls until `done` holds and the engine is at rest: the worker
    // asleep, no timer callback running or due, no call queued. False on the hang guard.
    bool Settle(platform::ManualClock& clock, const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        const auto calls = platform::ApcQueue::current();
        for (;;) {
            const int ran = calls->runPending();
            if (ran == 0 && done() && PlayerProbe::WorkerAtRest(player) && clock.Settled()) {
                return true;
            }
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            platform::SleepAlertable(1);
        }
    }
    // Paused at rest with its request's report in.
    bool SettlePaused(platform::ManualClock& clock) {
        return Settle(clock, [&] { return player.GetPaused() && rec.count("SeekTimeUpdate") > 0; });
    }
    int Position() { return static_cast<int>(std::lround(player.GetCurrentTime() * kFps)); }
    std::vector<int> HandedOn() { return CachedNumbers(rec); }
    // The transport's reports in order, each with the frame its position named.
    std::vector<std::string> Reports() {
        std::vector<std::string> v;
        for (const EngineEvent& e : rec.events()) {
            if (e.name == "Play" || e.name == "Pause" || e.name == "SeekTimeUpdate") {
                v.push_back(e.name + (e.name == "SeekTimeUpdate" ? std::to_string(e.value) : "") +
                            "@" + std::to_string(std::lround(e.fileTime * kFps)));
            }
        }
        return v;
    }

    FakeFiles files;  // outlives the player's decoders
    Player player;
    EngineRecorder rec;
};

// One entry of a made-up 2-s file (50 frames, a key frame every 10), paused at its start.
void OpenPaused(FakeEngine& e, platform::ManualClock& clock, FakeClip clip = {}) {
    e.files.Add("a", clip);
    ASSERT_TRUE(e.player.AppendVideo("a", 0, clip.frames / clip.fps));
    e.player.Pause();
    ASSERT_TRUE(e.SettlePaused(clock)) << e.rec.tail();
}

}  // namespace

// Paused requests, one after another: each shows the frame it names, the position names it,
// and a step goes on from it. With the frame cache (frames served from it, the decoder put back
// before it decodes again) and without (every frame from the decoder).
TEST(TransportFake, PausedRequestsShowTheFrameTheyName) {
    struct Row {
        const char* what;
        std::function<void(Player&)> act;
        int frame;
        bool seek;
    };
    const std::vector<Row> rows = {
        {"seek 1.0", [](Player& p) { p.GoVideoTime(0, 1.0); }, 25, true},
        {"seek between frames", [](Player& p) { p.GoVideoTime(0, 1.01); }, 26, true},
        {"back", [](Player& p) { p.GoPrevFrame(); }, 25, false},
        {"back", [](Player& p) { p.GoPrevFrame(); }, 24, false},
        {"forward", [](Player& p) { p.GoNextFrame(); }, 25, false},
        {"back back forward",
         [](Player& p) {
             p.GoPrevFrame();
             p.GoPrevFrame();
             p.GoNextFrame();
         },
         24, false},
        {"seek to a key frame", [](Player& p) { p.GoVideoTime(0, 0.8); }, 20, true},
        {"back across it", [](Player& p) { p.GoPrevFrame(); }, 19, false},
        {"forward onto it", [](Player& p) { p.GoNextFrame(); }, 20, false},
        {"forward forward",
         [](Player& p) {
             p.GoNextFrame();
             p.GoNextFrame();
         },
         22, false},
        {"seek, then back at once",
         [](Player& p) {
             p.GoVideoTime(0, 1.6);
             p.GoPrevFrame();
         },
         39, false},
        {"the last frame", [](Player& p) { p.GoVideoTime(0, 1.96); }, 49, true},
        {"the first frame", [](Player& p) { p.GoVideoTime(0, 0); }, 0, true},
    };
    for (int cache : {-1, 0}) {
        SCOPED_TRACE(cache == 0 ? "cache off" : "cache on");
        platform::ManualClock clock;
        FakeEngine e(cache);
        OpenPaused(e, clock);
        for (const Row& r : rows) {
            SCOPED_TRACE(r.what);
            e.rec.clear();
            r.act(e.player);
            // Requests made one after another may reach the worker in two batches.
            ASSERT_TRUE(e.Settle(clock, [&] {
                const std::vector<int> f = e.HandedOn();
                return e.rec.count("SeekTimeUpdate") > 0 && !f.empty() && f.back() == r.frame;
            })) << e.rec.tail();
            EXPECT_EQ(e.Position(), r.frame);
            EXPECT_EQ(e.rec.named("SeekTimeUpdate").back().value, r.seek ? 1 : 0);
            EXPECT_TRUE(e.player.GetPaused());
            EXPECT_EQ(e.rec.count("Play"), 0u) << e.rec.tail();
        }
    }
}

// Play for a while at a rate, pause: the picture paused on is the frame the position and the
// pause report name, the frames handed on ran one by one (every second one at rate 2, thinned
// to the most frames a second), and a step forward shows the frame after it.
TEST(TransportFake, PauseFromPlayShowsTheFrameThePositionNames) {
    struct Row {
        double rate;
        double from;
        int expiries;
        // Between frames handed on: at rate 2 the 50 frames a second are thinned to the most
        // the engine hands on by default (30), on a grid: steps of 1 and 2.
        int minStride, maxStride;
    };
    const std::vector<Row> rows = {
        {1, 0, 12, 1, 1},
        {1, 1.0, 5, 1, 1},
        {2, 0, 8, 1, 2},
        {-1, 1.6, 12, -1, -1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE("rate " + std::to_string(r.rate) + " from " + std::to_string(r.from));
        platform::ManualClock clock;
        FakeEngine e;
        OpenPaused(e, clock);
        e.player.GoVideoTime(0, r.from);
        ASSERT_TRUE(e.SettlePaused(clock));
        ASSERT_TRUE(e.player.SetPlaybackRate(r.rate));
        ASSERT_TRUE(e.SettlePaused(clock));
        const int from = e.Position();
        e.rec.clear();
        e.player.Play();
        ASSERT_TRUE(e.rec.stepExpiries(clock, r.expiries)) << e.rec.tail();
        e.player.Pause();
        ASSERT_TRUE(e.Settle(clock, [&] { return e.rec.count("Pause") > 0; })) << e.rec.tail();

        const std::vector<int> handed = e.HandedOn();
        ASSERT_GE(handed.size(), 3u) << e.rec.tail(40);
        for (size_t i = 0; i < handed.size(); ++i) {
            const int stride = handed[i] - (i == 0 ? from : handed[i - 1]);
            if (i == 0 && r.rate < 0 && stride == 0) {
                continue;  // the reverse run begins with the frame on show, handed on again
            }
            EXPECT_GE(stride, r.minStride) << "frame " << i << e.rec.tail(40);
            EXPECT_LE(stride, r.maxStride) << "frame " << i << e.rec.tail(40);
        }
        const int paused = e.Position();
        EXPECT_EQ(handed.back(), paused);
        const std::vector<EngineEvent> pauses = e.rec.named("Pause");
        ASSERT_EQ(pauses.size(), 1u);
        EXPECT_EQ(std::lround(pauses[0].fileTime * kFps), paused);
        const std::vector<EngineEvent> shown = e.rec.named("ShowFrame");
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(std::lround(shown.back().fileTime * kFps), paused);
        const std::vector<std::string> order = {"Play@" + std::to_string(from),
                                                "Pause@" + std::to_string(paused)};
        EXPECT_EQ(e.Reports(), order);

        e.rec.clear();
        e.player.GoNextFrame();
        ASSERT_TRUE(e.SettlePaused(clock)) << e.rec.tail();
        // After reverse play the decoder is first put back on the frame on show, which comes
        // again.
        const std::vector<int> stepped =
            r.rate < 0 ? std::vector<int>({paused, paused + 1}) : std::vector<int>({paused + 1});
        EXPECT_EQ(e.HandedOn(), stepped);
        EXPECT_EQ(e.Position(), paused + 1);
        EXPECT_EQ(e.Reports(),
                  std::vector<std::string>({"SeekTimeUpdate0@" + std::to_string(paused + 1)}));
    }
}

// Two entries played through their cut on the manual clock, forwards and backwards: every frame
// of each entry's range is handed on once, in order, the second entry's from its in point (or
// the first's from its last frame going back), and the position moves into the next entry.
TEST(TransportFake, CutsHandOnEachEntrysFramesInOrder) {
    struct Row {
        const char* what;
        double aIn, aOut, bIn, bOut;
        bool sameFile;  // both entries cut from one file (split halves)
        bool reverse;
    };
    const std::vector<Row> rows = {
        {"two files", 0, 0.4, 0.4, 0.8, false, false},
        {"into the middle of a group", 0.2, 0.6, 1.08, 1.4, false, false},
        {"split halves", 0, 0.6, 0.6, 1.2, true, false},
        {"backwards over the cut", 0, 0.4, 0.8, 1.2, false, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        platform::ManualClock clock;
        FakeEngine e;
        e.files.Add("a", FakeClip{});
        FakeClip b;
        b.numberFrom = 100;  // its pictures tell it from the first file's
        e.files.Add("b", b);
        ASSERT_TRUE(e.player.AppendVideo("a", r.aIn, r.aOut));
        ASSERT_TRUE(e.player.AppendVideo(r.sameFile ? "a" : "b", r.bIn, r.bOut));
        e.player.Pause();
        ASSERT_TRUE(e.SettlePaused(clock)) << e.rec.tail();
        if (r.reverse) {
            e.player.GoVideoTime(1, r.bOut - 1 / kFps);  // the last frame of the second entry
            ASSERT_TRUE(e.SettlePaused(clock));
            ASSERT_TRUE(e.player.SetPlaybackRate(-1));
        }
        e.rec.clear();
        e.player.Play();
        // Forwards to the programme's end and its rewind; backwards to the pause at the start.
        ASSERT_TRUE(e.rec.stepUntil(clock, [&] {
            return r.reverse ? e.rec.count("Pause") > 0 : RewoundToStart(e.rec);
        })) << e.rec.tail(40);

        auto frames = [](double in, double out, int from) {
            std::vector<int> v;
            for (int n = static_cast<int>(std::lround(in * kFps));
                 n < static_cast<int>(std::lround(out * kFps)); ++n) {
                v.push_back(n + from);
            }
            return v;
        };
        std::vector<int> want = frames(r.aIn, r.aOut, 0);
        std::vector<int> second = frames(r.bIn, r.bOut, r.sameFile ? 0 : 100);
        std::vector<int> handed = e.HandedOn();
        if (r.reverse) {
            // The clip's own numbers: from the second entry's last frame (shown before play, and
            // again as the reverse run's first) down to the first's first.
            want.insert(want.end(), second.begin(), second.end());
            std::reverse(want.begin(), want.end());
        } else {
            want.insert(want.end(), second.begin(), second.end());
            want.erase(want.begin());  // shown before play
            ASSERT_FALSE(handed.empty());
            handed.pop_back();  // the rewind shows the first frame again
        }
        EXPECT_EQ(handed, want) << e.rec.tail(60);
    }
}

// Playing while the clock waits for a frame and the reader's note that it wants video was lost
// (a read ending on a video packet clears it just after the clock set it): the sound, whose ring
// is full, says it has enough, and yet reading goes on to the next picture's packet, which runs
// the clock. Every frame is handed on, to the programme's end.
TEST(TransportFake, ClockWaitingForAFrameReadsPastAFullSoundRing) {
    platform::ManualClock clock;
    FakeEngine e;
    FakeClip clip;
    clip.sound = true;
    clip.videoWantLost = true;
    OpenPaused(e, clock, clip);
    e.rec.clear();
    e.player.Play();
    ASSERT_TRUE(e.rec.stepUntil(clock, [&] { return RewoundToStart(e.rec); })) << e.rec.tail(40);
    std::vector<int> handed = e.HandedOn();
    ASSERT_FALSE(handed.empty());
    handed.pop_back();  // the rewind shows the first frame again
    std::vector<int> want;
    for (int n = 1; n < clip.frames; ++n) {
        want.push_back(n);
    }
    EXPECT_EQ(handed, want) << e.rec.tail(60);
}
