// Entries of no length (an end at or before the start, as a host may send) and other entries
// that play little or nothing: the programme passes over them without waiting, whichever way
// it reaches them, and its duration and time reports agree with what it plays.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "support/Clips.h"
#include "support/EngineRecorder.h"

namespace {

struct Engine {
    Engine() : rec(player) { player.Init(&rec, false, false, true); }
    ~Engine() { player.Shutdown(); }
    Player player;
    EngineRecorder rec;
};

struct Entry {
    const char* file;
    double start, end;
};

struct PassCase {
    const char* name;
    std::vector<Entry> entries;
    Entry insertedWhilePlaying;  // at index 1 once the programme plays (file null: none)
    double duration;             // what plays
    std::set<int> empty;         // entries (of the final timeline) that show no frame
};

void PrintTo(const PassCase& c, std::ostream* os) {
    *os << c.name;
}

class PassOver : public ::testing::TestWithParam<PassCase> {};

}  // namespace

// Played through on a manual clock: the programme ends after the time its playing entries
// last, no frame of an empty entry reaches the host (at a cut or a seek), and no time report
// lies outside the programme.
TEST_P(PassOver, ProgrammeEndsAfterTheEntriesThatPlay) {
    const PassCase& p = GetParam();
    platform::ManualClock clock;
    Engine e;
    const int64_t t0 = clock.Now();
    for (const Entry& x : p.entries) {
        ASSERT_TRUE(e.player.AppendVideo(ClipPath(x.file).c_str(), x.start, x.end));
    }
    if (p.insertedWhilePlaying.file) {
        ASSERT_TRUE(e.rec.stepUntil(clock, [&] { return e.rec.count("TimeUpdate") > 2; }))
            << e.rec.tail();
        const Entry& x = p.insertedWhilePlaying;
        ASSERT_TRUE(e.player.InsertVideo(1, ClipPath(x.file).c_str(), x.start, x.end));
    }
    EXPECT_NEAR(e.player.GetDuration(), p.duration, 1e-9);
    ASSERT_TRUE(e.rec.stepUntil(clock, [&] { return RewoundToStart(e.rec); })) << e.rec.tail();
    const double played = static_cast<double>(clock.Now() - t0) / 1e7;
    EXPECT_NEAR(played, p.duration, 0.3) << e.rec.tail(40);

    for (const EngineEvent& f : e.rec.named("CacheFrame")) {
        EXPECT_EQ(p.empty.count(f.index), 0u) << "frame " << f.value << " at " << f.fileTime;
    }
    for (const EngineEvent& t : e.rec.named("TimeUpdate")) {
        EXPECT_GE(t.programmeTime, -1e-9);
        EXPECT_LE(t.programmeTime, p.duration + 1e-9) << "entry " << t.index;
    }
}

INSTANTIATE_TEST_SUITE_P(
    EmptyEntries, PassOver,
    ::testing::Values(
        PassCase{"ReversedBetween",
                 {{"h264_aac.mp4", 0, 1}, {"h264_aac.mp4", 2, 1.5}, {"other.mkv", 0, 1}},
                 {},
                 2,
                 {1}},
        PassCase{"ZeroLengthBetween",
                 {{"h264_aac.mp4", 0, 1}, {"other.mkv", 1, 1}, {"h264_aac.mp4", 2, 3}},
                 {},
                 2,
                 {1}},
        PassCase{"ReversedLast", {{"h264_aac.mp4", 0, 1}, {"other.mkv", 2, 1}}, {}, 1, {1}},
        // Shorter than a frame, between two frames of its file.
        PassCase{"SubFrameBetween",
                 {{"h264_aac.mp4", 0, 1}, {"h264_aac.mp4", 1.505, 1.515}, {"other.mkv", 0, 1}},
                 {},
                 2.01,
                 {}},
        // A file has nothing before 0: the entry starts at 0, and the cut does not hold the
        // picture for the time before it.
        PassCase{
            "NegativeStartAtACut", {{"h264_aac.mp4", 0, 1}, {"other.mkv", -2.5, 0.5}}, {}, 1.5, {}},
        PassCase{"ReversedInsertedAheadWhilePlaying",
                 {{"h264_aac.mp4", 0, 1}, {"other.mkv", 0, 1}},
                 {"mpeg4.avi", 3, 1},
                 2,
                 {1}},
        // Nothing plays: the programme ends at once.
        PassCase{"OnlyEntryReversed", {{"h264_aac.mp4", 2, 1.5}}, {}, 0, {}}),
    [](const ::testing::TestParamInfo<PassCase>& info) { return std::string(info.param.name); });

// Seeks and steps over an empty entry land on the entries that play: a programme time at the
// end maps into the last entry that plays, and steps go from one side of the empty entry to
// the other.
TEST(EmptyEntries, SeeksAndStepsLandOnEntriesThatPlay) {
    Engine e;
    ASSERT_TRUE(e.player.AppendVideo(ClipPath("h264_aac.mp4").c_str(), 0, 1));
    ASSERT_TRUE(e.player.AppendVideo(ClipPath("h264_aac.mp4").c_str(), 1, 1));
    ASSERT_TRUE(e.player.AppendVideo(ClipPath("h264_aac.mp4").c_str(), 2, 3));
    ASSERT_TRUE(e.player.AppendVideo(ClipPath("other.mkv").c_str(), 3, 2));
    EXPECT_DOUBLE_EQ(e.player.GetDuration(), 2);
    e.player.Pause();
    ASSERT_TRUE(e.rec.waitUntil(
        [&] { return e.rec.count("SeekTimeUpdate") > 0 && e.player.GetPaused(); }, 20))
        << e.rec.tail();

    auto landsOn = [&](const std::function<void()>& request) {
        e.rec.clear();
        request();
        EXPECT_TRUE(e.rec.waitUntil([&] { return e.rec.count("CacheFrame") > 0; }, 20))
            << e.rec.tail();
        e.rec.pump(0.1);  // a further seek queued by the frame would show its own
        const std::vector<EngineEvent> frames = e.rec.named("CacheFrame");
        return frames.empty() ? EngineEvent() : frames.back();
    };
    EngineEvent f = landsOn([&] { e.player.SetTotalProgress(2.0); });
    EXPECT_EQ(f.index, 2) << e.rec.tail();
    EXPECT_NEAR(f.programmeTime, 2.0, 0.05);

    f = landsOn([&] { e.player.GoVideoTime(0, 0.96); });
    EXPECT_EQ(f.index, 0);
    EXPECT_EQ(f.value, 24);
    f = landsOn([&] { e.player.GoNextFrame(); });
    EXPECT_EQ(f.index, 2) << e.rec.tail();
    EXPECT_EQ(f.value, 50);
    f = landsOn([&] { e.player.GoPrevFrame(); });
    EXPECT_EQ(f.index, 0) << e.rec.tail();
    EXPECT_EQ(f.value, 24);
}

// Reverse play goes from the entry after an empty one to the entry before it and ends paused
// at the programme's start, showing nothing of the empty entry.
TEST(EmptyEntries, ReversePlayPassesOverAnEmptyEntry) {
    Engine e;
    ASSERT_TRUE(e.player.AppendVideo(ClipPath("h264_aac.mp4").c_str(), 0, 1));
    ASSERT_TRUE(e.player.AppendVideo(ClipPath("h264_aac.mp4").c_str(), 1, 1));
    ASSERT_TRUE(e.player.AppendVideo(ClipPath("other.mkv").c_str(), 0, 1));
    e.player.Pause();
    ASSERT_TRUE(e.rec.waitUntil(
        [&] { return e.rec.count("SeekTimeUpdate") > 0 && e.player.GetPaused(); }, 20))
        << e.rec.tail();
    e.player.GoVideoTime(2, 0.4);
    ASSERT_TRUE(e.rec.waitUntil([&] { return e.rec.count("SeekTimeUpdate") > 1; }, 20));
    e.rec.clear();
    ASSERT_TRUE(e.player.SetPlaybackRate(-2));
    e.player.Play();
    ASSERT_TRUE(e.rec.waitUntil([&] { return e.rec.count("Pause") > 0; }, 20)) << e.rec.tail();
    ASSERT_TRUE(e.rec.waitUntil([&] { return e.player.GetPaused(); }, 20));
    bool before = false;
    for (const EngineEvent& f : e.rec.named("CacheFrame")) {
        EXPECT_NE(f.index, 1) << "frame " << f.value;
        before = before || f.index == 0;
    }
    EXPECT_TRUE(before) << e.rec.tail(40);
    EXPECT_EQ(e.player.GetCurrentIndex(), 0);
}
