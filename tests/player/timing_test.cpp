// Frame timing and sound on clips from several encoders and muxers (tests/clips/make_timing.sh):
// which frames playback hands on at the most frames a second, held against the frame times
// ffprobe lists for the same file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/EngineRecorder.h"

namespace {

std::string TimingClip(const std::string& name) {
    const char* dir = std::getenv("VELA_TEST_TIMING_CLIPS");
    return std::string(dir ? dir : "clips-timing") + "/" + name;
}

// Presentation times of a clip's frames as ffprobe listed them.
std::vector<double> FrameTimes(const std::string& name) {
    std::vector<double> times;
    std::ifstream in(TimingClip(name) + ".frames");
    for (double t; in >> t;) {
        times.push_back(t);
    }
    return times;
}

struct Engine {
    explicit Engine(bool dropLate = false) : rec(player) {
        player.Init(&rec, false, false, dropLate);
    }
    ~Engine() { player.Shutdown(); }
    Player player;
    EngineRecorder rec;
};

std::vector<int> CachedNumbers(EngineRecorder& rec) {
    std::vector<int> v;
    for (const EngineEvent& e : rec.named("CacheFrame")) {
        v.push_back(e.value);
    }
    return v;
}

// Steps the clock through the programme to its end and the rewind to its start; the frames
// handed on, without the rewind's.
std::vector<int> PlayedFrames(Engine& e, platform::ManualClock& clock) {
    EXPECT_TRUE(e.rec.stepUntil(clock, [&] { return RewoundToStart(e.rec); })) << e.rec.tail();
    std::vector<int> shown = CachedNumbers(e.rec);
    if (!shown.empty()) {
        shown.pop_back();
    }
    return shown;
}

std::string Join(const std::vector<int>& v) {
    std::string s;
    for (int n : v) {
        s += std::to_string(n) + " ";
    }
    return s;
}

}  // namespace

// At the default 30 frames a second a stream at or below that rate shows every frame, its
// jitter and a change of rate included; a faster one shows the first frame in each 1/30 s of
// the grid: every second frame of 60 fps, one in six or seven of 187 fps.
TEST(Cadence, StreamsAboveTheCapAreThinnedOnItsGridOthersShowEveryFrame) {
    const struct {
        const char* clip;
        int step;  // frames between two shown: 1 every frame, 2 every second, 0 the grid
    } cases[] = {
        {"jitter30.mp4", 1},  // x264, mkvmerge timestamps +-4 ms, remuxed to MP4
        {"vfr25_50.mkv", 1},  // mkvmerge, 25 then 50 fps
        {"fps60.mkv", 2},     // x264's own Matroska
        {"fps187.mkv", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clip);
        const std::vector<double> times = FrameTimes(c.clip);
        ASSERT_GT(times.size(), 50u);
        platform::ManualClock clock;
        Engine e;
        ASSERT_TRUE(e.player.AppendVideo(TimingClip(c.clip).c_str(), 0, times.back() + 1));
        const std::vector<int> shown = PlayedFrames(e, clock);
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.front(), 0) << Join(shown);
        if (c.step > 0) {
            const int frames = static_cast<int>(times.size());
            ASSERT_EQ(static_cast<int>(shown.size()), (frames + c.step - 1) / c.step)
                << Join(shown);
            for (size_t i = 0; i < shown.size(); ++i) {
                EXPECT_EQ(shown[i], static_cast<int>(i) * c.step) << Join(shown);
            }
            continue;
        }
        // One frame in each 1/30 s: the first whose time is in it.
        int slot = -1;
        std::vector<int> expected;
        for (size_t k = 0; k < times.size(); ++k) {
            const int s = static_cast<int>(std::floor(times[k] * 30 + 0.25));
            if (s > slot) {
                expected.push_back(static_cast<int>(k));
                slot = s;
            }
        }
        EXPECT_EQ(Join(shown), Join(expected));
        EXPECT_NEAR(static_cast<double>(shown.size()), 30 * times.back(), 2);
    }
}

// Where the sound runs past the last picture, the picture is held and the time reported on to
// the entry's end; a cut after it comes at the entry's end.
TEST(HeldPicture, SoundPastTheLastPicturePlaysToTheEntrysEnd) {
    for (const char* clip : {"long_sound.mp4", "long_sound.ts", "long_sound_3.mkv"}) {
        SCOPED_TRACE(clip);
        const std::vector<double> times = FrameTimes(clip);
        ASSERT_EQ(times.size(), 50u);
        const double start = times.front();  // the transport stream starts at 1.4 s
        platform::ManualClock clock;
        Engine e;
        EngineRecorder& rec = e.rec;
        ASSERT_TRUE(e.player.AppendVideo(TimingClip(clip).c_str(), start, start + 5));
        const std::vector<int> shown = PlayedFrames(e, clock);
        ASSERT_EQ(shown.size(), 50u) << Join(shown);
        EXPECT_EQ(shown.back(), 49);
        // The time went on while the last picture stood, to the end, in steps no longer than
        // a frame's.
        double last = 0, longest = 0;
        for (const EngineEvent& t : rec.named("TimeUpdate")) {
            if (t.fileTime > 2 + start) {
                longest = std::max(longest, t.fileTime - std::max(last, 2 + start));
            }
            last = std::max(last, t.fileTime);
        }
        EXPECT_GT(last, start + 4.9);
        EXPECT_LT(longest, 0.045);
    }
    // The entry after comes at the end, 5 s after the start.
    platform::ManualClock clock;
    Engine e;
    EngineRecorder& rec = e.rec;
    ASSERT_TRUE(e.player.AppendVideo(TimingClip("long_sound.mp4").c_str(), 0, 5));
    ASSERT_TRUE(e.player.AppendVideo(TimingClip("vfr25_50.mkv").c_str(), 1, 2));
    const std::vector<int> shown = PlayedFrames(e, clock);
    size_t cut = 1;
    while (cut < shown.size() && shown[cut] > shown[cut - 1]) {
        ++cut;
    }
    ASSERT_LT(cut, shown.size()) << Join(shown);
    EXPECT_EQ(shown[cut - 1], 49) << Join(shown);
    EXPECT_EQ(shown[cut], 25) << Join(shown);
    // The cut is the first report of the second entry: the first entry's time ran to its end.
    double firstEnd = 0;
    for (const EngineEvent& t : rec.named("TimeUpdate")) {
        if (t.index == 0) {
            firstEnd = std::max(firstEnd, t.fileTime);
        }
    }
    EXPECT_GT(firstEnd, 4.9);
}
