// The engine refuses times that are not finite at its own entry points, whoever calls them, and
// clamps finite ones beyond any media file. The engine is not started, so no worker runs and
// each request's effect on its state is read at once.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <vector>

#include "player/Player.h"
#include "support/PlayerProbe.h"

namespace {

void ExpectSameTimeline(const Timeline& a, const Timeline& b) {
    ASSERT_EQ(a.Count(), b.Count());
    EXPECT_EQ(a.TotalDuration(), b.TotalDuration());
    EXPECT_EQ(a.CurrentIndex(), b.CurrentIndex());
    for (int i = 0; i < a.Count(); ++i) {
        EXPECT_EQ(a.Entries()[i].startTime, b.Entries()[i].startTime);
        EXPECT_EQ(a.Entries()[i].endTime, b.Entries()[i].endTime);
        EXPECT_EQ(a.ClipStarts()[i], b.ClipStarts()[i]);
    }
}

}  // namespace

TEST(EngineTimes, TimesThatAreNotFiniteAreRefused) {
    Player engine;
    ASSERT_TRUE(engine.AppendVideo("/nonexistent/a.mp4", 1, 3));
    ASSERT_TRUE(engine.AppendVideo("/nonexistent/b.mp4", 0, 2));
    engine.GoVideoTime(1, 0.5);
    const double current = engine.GetCurrentTime();
    const double programme = engine.GetProgrammeTime();
    ASSERT_EQ(current, 0.5);
    ASSERT_EQ(programme, 2.5);
    const Timeline before = PlayerProbe::TimelineOf(engine);

    struct Call {
        const char* name;
        std::function<bool(double)> run;  // false: the call reported success
    };
    const std::vector<Call> calls = {
        {"AppendVideo start", [&](double t) { return !engine.AppendVideo("/n/c.mp4", t, 1); }},
        {"AppendVideo end", [&](double t) { return !engine.AppendVideo("/n/c.mp4", 0, t); }},
        {"InsertVideo start", [&](double t) { return !engine.InsertVideo(0, "/n/c.mp4", t, 1); }},
        {"InsertVideo end", [&](double t) { return !engine.InsertVideo(2, "/n/c.mp4", 0, t); }},
        {"SplitVideo", [&](double t) { return engine.SplitVideo(1, t), true; }},
        {"GoVideoTime", [&](double t) { return engine.GoVideoTime(1, t), true; }},
        {"SetTotalProgress", [&](double t) { return engine.SetTotalProgress(t), true; }},
    };
    for (double t :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
          -std::numeric_limits<double>::infinity()}) {
        for (const Call& call : calls) {
            SCOPED_TRACE(testing::Message() << call.name << "(" << t << ")");
            EXPECT_TRUE(call.run(t));
            ExpectSameTimeline(PlayerProbe::TimelineOf(engine), before);
            EXPECT_EQ(engine.GetCurrentTime(), current);
            EXPECT_EQ(engine.GetProgrammeTime(), programme);
        }
    }
    engine.Shutdown();
}

TEST(EngineTimes, FiniteTimesBeyondAnyFileAreClamped) {
    Player engine;
    // The start is clamped to -1e9, and as a file time to 0.
    ASSERT_TRUE(engine.AppendVideo("/nonexistent/a.mp4", -1e308, 1e308));
    EXPECT_EQ(engine.GetDuration(), 1e9);
    engine.GoVideoTime(0, 1e300);
    EXPECT_EQ(engine.GetCurrentTime(), 1e9);
    // Programme time -1e9 lies 1e9 before entry 0's start, at file time -1e9.
    engine.SetTotalProgress(-1e300);
    EXPECT_EQ(engine.GetCurrentTime(), -1e9);
    engine.SplitVideo(0, 1e300);
    EXPECT_EQ(PlayerProbe::TimelineOf(engine).Entries().at(0).endTime, 1e9);
    engine.Shutdown();
}
