// Shuttle: the playback rate forwards and backwards, through the engine with real decoders,
// checked by the reports it makes (programme time against the wall clock, frame numbers read
// from the pictures), and the time-stretched sound through SDL's disk driver.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/Clips.h"
#include "support/EngineRecorder.h"

struct PlayerRateProbe {
    static size_t PeakFrames(Player& p) { return p.reverseFrames.PeakFrames(); }
    static size_t PeakBytes(Player& p) { return p.reverseFrames.PeakBytes(); }
    static int64_t ClockTicks(Player& p, double rate, double fileTime) {
        p.clockRate = rate;
        return p.ToClockTicks(fileTime);
    }
    static double ClockTime(Player& p, int64_t base, int64_t now) {
        p.audioClockBase = base;
        return p.ClockTime(now);
    }
};

namespace {

// Least-squares slope of programme time against wall time over the time reports within
// [from, to) of wall time.
double Slope(const std::vector<EngineEvent>& reports, double from, double to, int* n) {
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    *n = 0;
    for (const EngineEvent& e : reports) {
        if (e.wallSeconds < from || e.wallSeconds >= to) {
            continue;
        }
        sx += e.wallSeconds;
        sy += e.programmeTime;
        sxx += e.wallSeconds * e.wallSeconds;
        sxy += e.wallSeconds * e.programmeTime;
        ++*n;
    }
    const double d = *n * sxx - sx * sx;
    return *n > 1 && d > 0 ? (*n * sxy - sx * sy) / d : NAN;
}

std::vector<int> FrameNumbers(EngineRecorder& rec) {
    std::vector<int> out;
    for (const EngineEvent& e : rec.named("CacheFrame")) {
        out.push_back(e.value);
    }
    return out;
}

std::string Join(const std::vector<int>& v) {
    std::string s;
    for (int x : v) {
        s += std::to_string(x) + " ";
    }
    return s;
}

struct Engine {
    explicit Engine(bool dropLate = true) : rec(player) {
        player.Init(&rec, false, false, dropLate);
    }
    ~Engine() { player.Shutdown(); }
    // Pauses, seeks to (index, time) and waits until the seek's frame is shown.
    void PauseAt(int index, double time) {
        player.Pause();
        ASSERT_TRUE(rec.waitUntil([&] { return rec.count("Pause") > 0; }, 20)) << rec.tail();
        rec.clear();
        player.GoVideoTime(index, time);
        ASSERT_TRUE(rec.waitUntil([&] { return rec.count("SeekTimeUpdate") > 0; }, 20))
            << rec.tail();
    }
    Player player;
    EngineRecorder rec;
};

TEST(PlaybackRate, RequestsAreCheckedAndClamped) {
    Engine e;
    EXPECT_EQ(e.player.GetPlaybackRate(), 1.0);
    struct Case {
        double rate;
        bool taken;
        double after;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {2, true, 2},
        {0, false, 2},
        {NAN, false, 2},
        {inf, false, 2},
        {-inf, false, 2},
        {9.5, true, 8},
        {-1, true, -1},
        {-100, true, -8},
        {-0.0, false, -8},
        {0.25, true, 0.25},
        // Below 1/64 either way is refused: the clock would stand still.
        {1e-12, false, 0.25},
        {-1e-300, false, 0.25},
        {5e-324, false, 0.25},
        {1.0 / 128, false, 0.25},
        {-1.0 / 64, true, -1.0 / 64},
        {1.0 / 64, true, 1.0 / 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        EXPECT_EQ(e.player.SetPlaybackRate(c.rate), c.taken);
        EXPECT_EQ(e.player.GetPlaybackRate(), c.after);
    }
}

// The clock's conversions between file time and ticks saturate, whatever the rate and the
// time (a file's times are its own), and keep their sign; a time that is no number is 0.
TEST(PlaybackRate, ClockConversionsSaturate) {
    Engine e;
    const double inf = std::numeric_limits<double>::infinity();
    const int64_t far = int64_t{1} << 59;  // about 1,800 years of ticks
    for (double rate : {1.0, -1.0, 1.0 / 64, 1e-300, -1e-300, 8.0, 0.0}) {
        for (double t : {1e300, inf, 1e12, -1e300, -inf}) {
            SCOPED_TRACE(std::to_string(rate) + " " + std::to_string(t));
            const int64_t ticks = PlayerRateProbe::ClockTicks(e.player, rate, t);
            const bool positive = (rate > 0 || (rate == 0 && !std::signbit(rate))) == (t > 0);
            if (positive) {
                EXPECT_GT(ticks, far);
            } else {
                EXPECT_LT(ticks, -far);
            }
            // A clock started that far off still reads a time.
            EXPECT_FALSE(std::isnan(PlayerRateProbe::ClockTime(e.player, -(ticks / 2), 0)));
        }
        EXPECT_EQ(PlayerRateProbe::ClockTicks(e.player, rate, NAN), 0);
    }
    EXPECT_EQ(PlayerRateProbe::ClockTicks(e.player, 1, 2.5), 25000000);
    EXPECT_EQ(PlayerRateProbe::ClockTicks(e.player, -0.5, 2.5), -50000000);
    PlayerRateProbe::ClockTicks(e.player, 1, 0);
    EXPECT_EQ(PlayerRateProbe::ClockTime(e.player, 0, 25000000), 2.5);
}

// A programme of two stretches of one 25 fps clip with a gap between them: entry 0 is frames
// 0 to 225 (0 to 9 s), entry 1 frames 275 to 500 (11 to 20 s), the cut at programme time 9.
// Each rate starts paused about a second of wall time before the cut, plays through it, and
// the time reports over the next 1.5 seconds of wall time move at the rate.
class RateThroughACut : public ::testing::TestWithParam<double> {};

TEST_P(RateThroughACut, ProgrammeMovesAtTheRateAndFramesKeepTheirOrder) {
    const double rate = GetParam();
    Engine e;
    ASSERT_TRUE(e.player.AppendVideo(ClipPath("long.mp4").c_str(), 0, 9));
    ASSERT_TRUE(e.player.AppendVideo(ClipPath("long.mp4").c_str(), 11, 20));
    ASSERT_TRUE(e.rec.waitUntil([&] { return e.rec.count("Play") > 0; }, 20)) << e.rec.tail();
    const double lead = std::abs(rate) * 1.0;  // programme seconds to the cut
    if (rate > 0) {
        e.PauseAt(0, 9 - lead);
    } else {
        e.PauseAt(1, 11 + lead);
    }
    // Taken while paused: it applies on play.
    ASSERT_TRUE(e.player.SetPlaybackRate(rate));
    ASSERT_TRUE(e.rec.waitUntil([&] { return e.rec.count("SeekTimeUpdate") > 1; }, 20));
    ASSERT_TRUE(e.player.GetPaused());
    e.player.Play();
    ASSERT_TRUE(e.rec.waitUntil([&] { return e.rec.count("TimeUpdate") > 0; }, 20)) << e.rec.tail();
    const double from = e.rec.named("TimeUpdate")[0].wallSeconds + 0.2;
    const double to = from + 1.5;
    ASSERT_TRUE(e.rec.waitUntil(
        [&] {
            const auto t = e.rec.named("TimeUpdate");
            return !t.empty() && t.back().wallSeconds >= to;
        },
        30))
        << e.rec.tail();
    int n = 0;
    const double slope = Slope(e.rec.named("TimeUpdate"), from, to, &n);
    EXPECT_NEAR(slope, rate, 0.05 * std::abs(rate)) << n << " reports; " << e.rec.tail();

    // Frames in order by number, across the cut, and none from what the edit cut away between
    // the entries (frame 225 is at 9 s, entry 0's end, and is not in it).
    const std::vector<int> frames = FrameNumbers(e.rec);
    bool before = false, after = false;
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_GE(frames[i], 0) << Join(frames);
        EXPECT_FALSE(frames[i] >= 225 && frames[i] < 275) << frames[i] << ": " << Join(frames);
        (frames[i] < 225 ? before : after) = true;
        // The first frame comes twice: the rate's seek shows the paused frame again.
        if (i > 1) {
            if (rate > 0) {
                ASSERT_GT(frames[i], frames[i - 1]) << Join(frames);
            } else {
                ASSERT_LT(frames[i], frames[i - 1]) << Join(frames);
            }
        }
    }
    EXPECT_TRUE(before && after) << "the cut was not crossed: " << Join(frames);
    // At most about 30 frames a second are shown, whatever the rate.
    EXPECT_LT(static_cast<double>(frames.size()), 40 * (e.rec.events().back().wallSeconds + 1));
}

INSTANTIATE_TEST_SUITE_P(Rates, RateThroughACut, ::testing::Values(2.0, 4.0, 8.0, -1.0, -2.0, -4.0),
                         [](const ::testing::TestParamInfo<double>& i) {
                             return (i.param < 0 ? "Back" : "Fwd") +
                                    std::to_string(static_cast<int>(std::abs(i.param)));
                         });

// Reverse play's move into the entry before a cut is the worker's own. When the host's thread
// is busy for a while (here 400 ms without running queued calls), the programme still keeps
// its time through the cut: the clock goes on from the moment of the cut, and the
// frames that are late by then are dropped, instead of the clock starting again after the
// wait and the picture trailing by that much from then on.
TEST(PlaybackRate, ReverseKeepsTheProgrammesTimeThroughACutTheHostHoldsUp) {
    Engine e;
    ASSERT_TRUE(e.player.AppendVideo(ClipPath("long.mp4").c_str(), 0, 9));
    ASSERT_TRUE(e.player.AppendVideo(ClipPath("long.mp4").c_str(), 11, 20));
    ASSERT_TRUE(e.rec.waitUntil([&] { return e.rec.count("Play") > 0; }, 20)) << e.rec.tail();
    e.PauseAt(1, 11.5);
    ASSERT_TRUE(e.player.SetPlaybackRate(-1));
    ASSERT_TRUE(e.rec.waitUntil([&] { return e.rec.count("SeekTimeUpdate") > 1; }, 20));
    e.player.Play();
    // Frame 275 (11 s) is entry 1's first: the clock reaches the cut as it is shown.
    auto cutShown = [&](double* wall) {
        for (const EngineEvent& f : e.rec.named("CacheFrame")) {
            if (f.value == 275) {
                *wall = f.wallSeconds;
                return true;
            }
        }
        return false;
    };
    double cut = 0;
    ASSERT_TRUE(e.rec.waitUntil([&] { return cutShown(&cut); }, 20)) << e.rec.tail();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_TRUE(e.rec.waitUntil(
        [&] {
            const auto t = e.rec.named("TimeUpdate");
            return !t.empty() && t.back().wallSeconds >= cut + 0.8;
        },
        20))
        << e.rec.tail();
    const EngineEvent last = e.rec.named("TimeUpdate").back();
    EXPECT_EQ(last.index, 0) << e.rec.tail();
    // Within the lateness a loaded machine gives a frame and its report (trailing by the 400 ms
    // would be 0.4 s).
    EXPECT_NEAR(last.programmeTime, 9 - (last.wallSeconds - cut), 0.15) << e.rec.tail();
}

// Reverse play crosses a cut while the host's thread runs no queued call at all: the worker
// seeks into the entry before by itself, and that entry's frames (below frame 225) come.
TEST(PlaybackRate, ReverseCrossesACutWithoutTheHostsThread) {
    Engine e;
    ASSERT_TRUE(e.player.AppendVideo(ClipPath("long.mp4").c_str(), 0, 9));
    ASSERT_TRUE(e.player.AppendVideo(ClipPath("long.mp4").c_str(), 11, 20));
    ASSERT_TRUE(e.rec.waitUntil([&] { return e.rec.count("Play") > 0; }, 20)) << e.rec.tail();
    e.PauseAt(1, 11.3);
    ASSERT_TRUE(e.player.SetPlaybackRate(-1));
    ASSERT_TRUE(e.rec.waitUntil([&] { return e.rec.count("SeekTimeUpdate") > 1; }, 20));
    e.player.Play();
    auto crossed = [&] {
        for (const EngineEvent& f : e.rec.named("CacheFrame")) {
            if (f.value >= 0 && f.value < 225) {
                return true;
            }
        }
        return false;
    };
    // Plain sleeps: this thread's queued calls wait.
    for (int i = 0; i < 2000 && !crossed(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(crossed()) << e.rec.tail();
    e.rec.pump(0.1);
}

// Reverse play's end is the programme's start: it pauses there, on the first frame, and
// play forwards starts from there again.
TEST(PlaybackRate, ReverseEndsPausedAtTheProgrammesStart) {
    Engine e;
    ASSERT_TRUE(e.player.AppendVideo(ClipPath("h264_aac.mp4").c_str(), 0.5, 2));
    ASSERT_TRUE(e.rec.waitUntil([&] { return e.rec.count("Play") > 0; }, 20)) << e.rec.tail();
    e.PauseAt(0, 1.2);
    e.player.SetPlaybackRate(-2);
    e.player.Play();
    ASSERT_TRUE(e.rec.waitUntil([&] { return e.rec.count("Pause") > 0; }, 20)) << e.rec.tail();
    ASSERT_TRUE(e.rec.waitUntil([&] { return e.player.GetPaused(); }, 20));
    const std::vector<int> frames = FrameNumbers(e.rec);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back(), 13) << Join(frames);  // 0.52 s: the entry's first frame
    EXPECT_EQ(e.rec.count("Play"), 1u);
    EXPECT_NEAR(e.player.GetProgrammeTime(), 0.02, 1e-6);
    for (const EngineEvent& t : e.rec.named("TimeUpdate")) {
        EXPECT_LE(t.programmeTime, 0.7 + 1e-6);
    }

    // A step back after reverse play goes from the frame shown.
    e.rec.clear();
    e.player.GoNextFrame();
    ASSERT_TRUE(e.rec.waitUntil([&] { return e.rec.count("SeekTimeUpdate") > 0; }, 20));
    EXPECT_EQ(FrameNumbers(e.rec).back(), 14) << Join(FrameNumbers(e.rec));

    // Forwards again: the clock moves on from the start.
    e.rec.clear();
    e.player.SetPlaybackRate(1);
    e.player.Play();
    ASSERT_TRUE(e.rec.waitUntil([&] { return e.rec.count("CacheFrame") > 5; }, 20));
    const std::vector<int> forwards = FrameNumbers(e.rec);
    for (size_t i = 1; i < forwards.size(); ++i) {
        EXPECT_GT(forwards[i], forwards[i - 1]) << Join(forwards);
    }
}

// J/K/L while playing: each change applies at once, through a seek at the position, without a
// pause; the frames then run the new way from where the picture stood.
TEST(PlaybackRate, DirectionChangesWhilePlaying) {
    Engine e;
    ASSERT_TRUE(e.player.AppendVideo(ClipPath("long.mp4").c_str(), 0, 20));
    ASSERT_TRUE(e.rec.waitUntil([&] { return e.rec.count("Play") > 0; }, 20)) << e.rec.tail();
    ASSERT_TRUE(e.rec.waitUntil([&] { return e.player.GetCurrentTime() > 2.0; }, 20));
    for (const double rate : {-2.0, 4.0, -1.0, 1.0}) {
        SCOPED_TRACE(rate);
        e.rec.clear();
        const double at = e.player.GetCurrentTime();
        ASSERT_TRUE(e.player.SetPlaybackRate(rate));
        ASSERT_TRUE(e.rec.waitUntil([&] { return e.rec.count("CacheFrame") > 12; }, 20))
            << e.rec.tail();
        EXPECT_EQ(e.rec.count("Pause"), 0u);
        EXPECT_FALSE(e.player.GetPaused());
        const std::vector<int> frames = FrameNumbers(e.rec);
        // The first frame is the one at the position, or (as the frames are thinned) within
        // as many frames as the rate of it.
        EXPECT_NEAR(frames[0], at * 25, std::abs(rate) + 1.5) << Join(frames);
        for (size_t i = 2; i < frames.size(); ++i) {
            if (rate > 0) {
                ASSERT_GT(frames[i], frames[i - 1]) << Join(frames);
            } else {
                ASSERT_LT(frames[i], frames[i - 1]) << Join(frames);
            }
        }
    }
}

// Reverse play right after a seek, on the 25 fps clip with a key frame every second. Each
// case pauses at `from` (frame `from` * 25 on show), then:
// - not reversing: seeks to `target` and, before the seek has shown anything, sets rate -1
//   and plays (the rate's seek then decodes nothing: the reverse run does);
// - reversing: reverses from `from` for a few frames, then seeks to `target`.
// The frames handed on then begin at the target's frame (the last at or before the target;
// the seek's own first frame after it may come before) and run back one by one: late frames
// are kept (dropLateFrames off), so none may be missing.
struct SeekThenReverse {
    const char* name;
    double from;
    bool reversing;
    double target;  // between two frames' times: frame `targetFrame` and the one after
    int targetFrame;
};

void PrintTo(const SeekThenReverse& c, std::ostream* os) {
    *os << c.name;
}

class ReverseAfterASeek : public ::testing::TestWithParam<SeekThenReverse> {};

TEST_P(ReverseAfterASeek, RunsBackFromTheTargetsFrame) {
    const SeekThenReverse& c = GetParam();
    Engine e(false);
    ASSERT_TRUE(e.player.AppendVideo(ClipPath("long.mp4").c_str(), 0, 20));
    ASSERT_TRUE(e.rec.waitUntil([&] { return e.rec.count("Play") > 0; }, 20)) << e.rec.tail();
    e.PauseAt(0, c.from);
    e.rec.clear();
    if (c.reversing) {
        ASSERT_TRUE(e.player.SetPlaybackRate(-1));
        e.player.Play();
        ASSERT_TRUE(e.rec.waitUntil([&] { return e.rec.count("CacheFrame") > 4; }, 30))
            << e.rec.tail();
        e.rec.clear();
        e.player.GoVideoTime(0, c.target);
    } else {
        e.player.GoVideoTime(0, c.target);
        ASSERT_TRUE(e.player.SetPlaybackRate(-1));
        e.player.Play();
    }
    // While reversing, a frame of the run before the seek may still come before the seek's
    // batch stops the clock: the frames counted follow the seek's report (the seek itself
    // decodes nothing).
    auto after = [&] {
        std::vector<int> out;
        bool seen = !c.reversing;
        for (const EngineEvent& ev : e.rec.events()) {
            seen = seen || ev.name == "SeekTimeUpdate";
            if (seen && ev.name == "CacheFrame") {
                out.push_back(ev.value);
            }
        }
        return out;
    };
    constexpr size_t kFrames = 15;
    ASSERT_TRUE(e.rec.waitUntil([&] { return after().size() > kFrames; }, 30)) << e.rec.tail();
    std::vector<int> frames = after();
    size_t i = 0;
    while (i < frames.size() && frames[i] == c.targetFrame + 1) {
        ++i;  // the seek's own frame, when it ran before the rate came
    }
    ASSERT_LT(i + kFrames, frames.size()) << Join(frames);
    for (size_t k = 0; k < kFrames; ++k) {
        ASSERT_EQ(frames[i + k], c.targetFrame - static_cast<int>(k)) << Join(frames);
    }
    EXPECT_EQ(e.player.GetPlaybackRate(), -1.0);
    EXPECT_FALSE(e.player.GetPaused());
}

INSTANTIATE_TEST_SUITE_P(
    Seeks, ReverseAfterASeek,
    ::testing::Values(SeekThenReverse{"PausedSeekForwards", 2.0, false, 7.29, 182},
                      SeekThenReverse{"PausedSeekBackwards", 12.0, false, 7.29, 182},
                      SeekThenReverse{"ReversingSeekForwards", 4.0, true, 7.29, 182},
                      SeekThenReverse{"ReversingSeekBackwards", 12.0, true, 2.29, 57}),
    [](const ::testing::TestParamInfo<SeekThenReverse>& i) { return std::string(i.param.name); });

// A recorder whose next time report, once armed, holds the clock's thread until released:
// the clock is then between its report and the frame it takes next.
class HeldClockRecorder : public EngineRecorder {
public:
    using EngineRecorder::EngineRecorder;
    void OnTimeUpdate(Player* p) override {
        EngineRecorder::OnTimeUpdate(p);
        std::unique_lock<std::mutex> lock(gate);
        if (!armed) {
            return;
        }
        armed = false;
        held = true;
        changed.notify_all();
        changed.wait(lock, [&] { return !held; });
    }
    void Arm() {
        std::lock_guard<std::mutex> lock(gate);
        armed = true;
    }
    bool WaitHeld() {
        std::unique_lock<std::mutex> lock(gate);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return held; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(gate);
        held = false;
        changed.notify_all();
    }

private:
    std::mutex gate;
    std::condition_variable changed;
    bool armed = false;  // gate
    bool held = false;   // gate
};

// A seek while reversing, with the clock's tick coming between the request and the worker's
// stop of the clock (held there): the tick moves the position to the old run's next frame,
// and the seek still goes to its target.
TEST(PlaybackRate, SeekWhileReversingStandsAgainstAClockTick) {
    struct Held {
        Held() : rec(player) { player.Init(&rec, false, false, false); }
        ~Held() { player.Shutdown(); }
        Player player;
        HeldClockRecorder rec;
    } e;
    ASSERT_TRUE(e.player.AppendVideo(ClipPath("long.mp4").c_str(), 0, 20));
    ASSERT_TRUE(e.rec.waitUntil([&] { return e.rec.count("Play") > 0; }, 20)) << e.rec.tail();
    e.player.GoVideoTime(0, 4.0);
    ASSERT_TRUE(e.player.SetPlaybackRate(-1));
    ASSERT_TRUE(e.rec.waitUntil([&] { return e.rec.count("CacheFrame") > 3; }, 30)) << e.rec.tail();
    e.rec.Arm();
    ASSERT_TRUE(e.rec.WaitHeld()) << e.rec.tail();
    e.rec.clear();
    e.player.GoVideoTime(0, 7.29);
    e.rec.Release();
    std::vector<int> frames;
    ASSERT_TRUE(e.rec.waitUntil(
        [&] {
            frames.clear();
            bool seen = false;
            for (const EngineEvent& ev : e.rec.events()) {
                seen = seen || ev.name == "SeekTimeUpdate";
                if (seen && ev.name == "CacheFrame") {
                    frames.push_back(ev.value);
                }
            }
            return frames.size() > 5;
        },
        30))
        << e.rec.tail();
    for (size_t k = 0; k < frames.size(); ++k) {
        ASSERT_EQ(frames[k], 182 - static_cast<int>(k)) << Join(frames);
    }
}

// J pressed while a run of steps forwards is being decoded: the rate's seek is taken on by the
// batch of the steps, and still plays backwards, one frame at a time from where the steps
// stood.
TEST(PlaybackRate, RateSetWhileStepsRunPlaysBackwards) {
    Engine e(false);
    ASSERT_TRUE(e.player.AppendVideo(ClipPath("long_1080p.mp4").c_str(), 0, 10));
    ASSERT_TRUE(e.rec.waitUntil([&] { return e.rec.count("Play") > 0; }, 30)) << e.rec.tail();
    e.PauseAt(0, 2.5);  // frame 63 (2.52 s), as the seek shows the first frame at or after
    e.rec.clear();
    constexpr int kSteps = 8;
    for (int i = 0; i < kSteps; ++i) {
        e.player.GoNextFrame();
    }
    ASSERT_TRUE(e.rec.waitUntil([&] { return e.rec.count("CacheFrame") > 0; }, 30)) << e.rec.tail();
    ASSERT_TRUE(e.player.SetPlaybackRate(-1));
    e.player.Play();
    constexpr size_t kBack = 15;
    ASSERT_TRUE(e.rec.waitUntil([&] { return e.rec.count("CacheFrame") > kSteps + kBack; }, 60))
        << e.rec.tail();
    const std::vector<int> frames = FrameNumbers(e.rec);
    // Up one by one from 64 (the steps), then down one by one from at most where they got to
    // (the frame on show may come again: the rate's seek shows it when it runs paused).
    size_t turn = 1;
    while (turn < frames.size() && frames[turn] == frames[turn - 1] + 1) {
        ++turn;
    }
    ASSERT_EQ(frames[0], 64) << Join(frames);
    ASSERT_LE(turn, static_cast<size_t>(kSteps)) << Join(frames);
    const int peak = frames[turn - 1];
    if (turn < frames.size() && frames[turn] == peak) {
        ++turn;
    }
    ASSERT_LT(turn + kBack, frames.size()) << Join(frames);
    EXPECT_LT(frames[turn], peak) << Join(frames);
    for (size_t k = turn + 1; k < turn + kBack; ++k) {
        ASSERT_EQ(frames[k], frames[k - 1] - 1) << Join(frames);
    }
}

// Reverse play over a cut back into an entry that lies later in the file: the frames run on
// one by one from the last frame before that entry's end, which falls inside a group of
// pictures and on a frame (340, cut away). The clock's last frame is from the file's earlier
// part, and must not hold the new entry's frames back.
TEST(PlaybackRate, ReverseOverACutIntoALaterPartOfTheFile) {
    Engine e(false);
    ASSERT_TRUE(e.player.AppendVideo(ClipPath("long.mp4").c_str(), 10, 13.6));  // frames 250-339
    ASSERT_TRUE(e.player.AppendVideo(ClipPath("long.mp4").c_str(), 2, 6));      // frames 50-149
    ASSERT_TRUE(e.rec.waitUntil([&] { return e.rec.count("Play") > 0; }, 20)) << e.rec.tail();
    e.PauseAt(1, 2.4);  // frame 60
    ASSERT_TRUE(e.player.SetPlaybackRate(-1));
    e.player.Play();
    ASSERT_TRUE(e.rec.waitUntil([&] { return e.rec.count("CacheFrame") > 30; }, 30))
        << e.rec.tail();
    std::vector<int> frames = FrameNumbers(e.rec);
    while (!frames.empty() && frames.front() == 60) {
        frames.erase(frames.begin());  // the frame on show, again from the rate's seek
    }
    ASSERT_GT(frames.size(), 20u) << Join(frames);
    for (size_t k = 0; k < 20; ++k) {
        const int expected = k < 10 ? 59 - static_cast<int>(k) : 339 - static_cast<int>(k - 10);
        ASSERT_EQ(frames[k], expected) << Join(frames);
    }
}

// A seek that comes as reverse play reaches the programme's start, after the clock saw the
// start and before its call to end reverse play there has run on this thread: the seek
// stands, and reverse play goes on from it. The manual clock holds the engine at that point.
TEST(PlaybackRate, SeekAsReverseReachesTheStartStands) {
    platform::ManualClock clock;
    Engine e(false);
    ASSERT_TRUE(e.player.AppendVideo(ClipPath("long.mp4").c_str(), 0, 20));
    ASSERT_TRUE(e.rec.waitUntil([&] { return e.rec.count("Play") > 0; }, 20)) << e.rec.tail();
    e.PauseAt(0, 0.2);
    ASSERT_TRUE(e.player.SetPlaybackRate(-1));
    e.player.Play();
    auto shown = [&](int frame) {
        for (const EngineEvent& ev : e.rec.named("CacheFrame")) {
            if (ev.value == frame) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(e.rec.stepUntil(
        clock, [&] { return shown(0); }, 30))
        << e.rec.tail();
    // The expiry that shows frame 0 finds nothing older and queues the end of reverse play;
    // this thread runs no queued call until after the seek.
    int64_t due = 0;
    ASSERT_TRUE(clock.WaitForExpiry(&due, 30000));
    clock.AdvanceTo(due);
    ASSERT_TRUE(clock.WaitUntilSettled(30000));
    e.rec.clear();
    e.player.GoVideoTime(0, 1.29);
    ASSERT_TRUE(e.rec.stepUntil(
        clock, [&] { return e.rec.count("CacheFrame") > 8; }, 30))
        << e.rec.tail();
    const std::vector<int> frames = FrameNumbers(e.rec);
    for (size_t k = 0; k < frames.size(); ++k) {
        ASSERT_EQ(frames[k], 32 - static_cast<int>(k)) << Join(frames);
    }
    EXPECT_FALSE(e.player.GetPaused());
}

// Reverse over a 1080p clip with 2-second groups of pictures holds at most two groups of
// frames, and shows every group in turn, newest first, through a pause.
TEST(PlaybackRate, ReverseHoldsAtMostTwoGroupsOfPictures) {
    Engine e;
    ASSERT_TRUE(e.player.AppendVideo(ClipPath("long_1080p.mp4").c_str(), 0, 10));
    ASSERT_TRUE(e.rec.waitUntil([&] { return e.rec.count("Play") > 0; }, 30)) << e.rec.tail();
    e.PauseAt(0, 9.96);
    e.player.SetPlaybackRate(-4);
    e.player.Play();
    // Paused part way (the worker is decoding a group then, as it nearly always is) and
    // played on: reverse play goes on from where it stopped.
    ASSERT_TRUE(e.rec.waitUntil([&] { return e.rec.count("CacheFrame") > 20; }, 120))
        << e.rec.tail();
    e.player.Pause();
    ASSERT_TRUE(e.rec.waitUntil([&] { return e.rec.count("Pause") > 0; }, 120)) << e.rec.tail();
    e.player.Play();
    ASSERT_TRUE(e.rec.waitUntil([&] { return e.rec.count("Pause") > 1; }, 120)) << e.rec.tail();
    const std::vector<int> frames = FrameNumbers(e.rec);
    ASSERT_GT(frames.size(), 10u) << e.rec.tail(30);
    EXPECT_EQ(frames.front(), 249);
    EXPECT_EQ(frames.back(), 0);
    for (size_t i = 2; i < frames.size(); ++i) {  // the rate's seek shows 249 again
        ASSERT_LT(frames[i], frames[i - 1]) << Join(frames);
    }
    constexpr size_t kGroup = 50;
    // A 4:2:0 picture as H.264 pictures are laid out (FFmpeg's alignment gives 1088 rows and
    // two more), each of its planes padded.
    constexpr size_t kFrameBytes = 1920 * 1090 * 3 / 2 + 3 * 4096;
    EXPECT_LE(PlayerRateProbe::PeakFrames(e.player), 2 * kGroup);
    EXPECT_GE(PlayerRateProbe::PeakFrames(e.player), kGroup);  // it did decode whole groups
    EXPECT_LE(PlayerRateProbe::PeakBytes(e.player), 2 * kGroup * kFrameBytes);
}

// The sound at rate 1.5, through SDL's disk driver: its pitch is kept (440 Hz, not 660), and
// the step to 880 Hz that the clip makes at 2 s is heard 2 / 1.5 s after the sound starts.
TEST(PlaybackRate, SoundAtOneAndAHalfIsFasterWithItsPitchKept) {
    constexpr int kRate = 48000;
    const char* dir = std::getenv("TMPDIR");
    const std::string file =
        std::string(dir && *dir ? dir : "/tmp") + "/vela_rate_" + std::to_string(getpid()) + ".raw";
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
    {
        Engine e(false);
        ASSERT_TRUE(e.player.SetPlaybackRate(1.5));  // no entry yet: the first plays at it
        ASSERT_TRUE(e.player.AppendVideo(ClipPath("tone_step.mp4").c_str(), 0, 4));
        ASSERT_TRUE(e.rec.waitUntil([&] { return e.rec.count("AudioTime") > 0; }, 30))
            << e.rec.tail();
    }
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    unsetenv("SDL_DISKAUDIOFILE");
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::remove(file.c_str());
    std::vector<int16_t> left(bytes.size() / 4);
    for (size_t i = 0; i < left.size(); ++i) {
        left[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[4 * i]) |
                                       static_cast<uint8_t>(bytes[4 * i + 1]) << 8);
    }
    size_t start = 0;
    while (start < left.size() && std::abs(left[start]) < 1000) {
        ++start;
    }
    ASSERT_LT(start + kRate * 2, left.size()) << "too little sound: " << left.size();
    // Frequency from the zero crossings of one 100-ms window.
    auto frequency = [&](size_t from) {
        int crossings = 0;
        double first = -1, last = -1;
        for (size_t f = from + 1; f < from + kRate / 10 && f < left.size(); ++f) {
            const double a = left[f - 1], b = left[f];
            if ((a < 0 && b >= 0) || (a >= 0 && b < 0)) {
                const double at = static_cast<double>(f - 1) + a / (a - b);
                if (first < 0) {
                    first = at;
                }
                last = at;
                ++crossings;
            }
        }
        return crossings < 3 ? 0.0 : (crossings - 1) / 2.0 / ((last - first) / kRate);
    };
    EXPECT_NEAR(frequency(start + kRate / 2), 440, 440 * 0.02);
    EXPECT_NEAR(frequency(start + kRate * 2), 880, 880 * 0.02);
    // Where the pitch steps: the first window, in 10-ms steps, that is nearer 880 than 440.
    size_t step = start;
    while (step + kRate / 10 < left.size() && frequency(step) < 660) {
        step += kRate / 100;
    }
    const double heardAt = static_cast<double>(step - start) / kRate + 0.05;
    EXPECT_NEAR(heardAt, 2.0 / 1.5, 0.05 * 2.0 / 1.5);
}

}  // namespace
