// Opening files: an edit returns before its file is probed. What the probe finds is told on the
// creating thread, from its event loop, in the order of the edits and before anything of
// playing the entry; reads of clip information wait for it; edits and seeks made meanwhile land
// where they would have landed had the file been opened inside the edit.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "support/Clips.h"
#include "support/EngineRecorder.h"
#include "support/PlayerProbe.h"

namespace {

struct Engine {
    Engine() : rec(player) { player.Init(&rec, false, false, false); }
    ~Engine() { player.Shutdown(); }
    Player player;
    EngineRecorder rec;
};

// A copy of a test clip under a path of its own, so that the engine probes it anew.
std::string FreshCopy(const std::string& clip) {
    static int made = 0;
    const std::string path =
        "/tmp/vela_opening_" + std::to_string(getpid()) + "_" + std::to_string(made++) + ".mp4";
    const std::string cmd = "cp '" + ClipPath(clip) + "' '" + path + "'";
    return std::system(cmd.c_str()) == 0 ? path : "";
}

int FirstOf(const std::vector<EngineEvent>& events, const std::string& name) {
    for (size_t i = 0; i < events.size(); ++i) {
        if (events[i].name == name) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

}  // namespace

TEST(Opening, ReportsComeFromTheEventLoopBeforeAnythingOfPlaying) {
    Engine e;
    const std::string missing = "/tmp/vela_opening_none.mp4";
    ASSERT_TRUE(e.player.AppendVideo(ClipPath("h264_aac.mp4").c_str(), 0, 1.0));
    ASSERT_TRUE(e.player.AppendVideo(missing.c_str(), 0, 1.0));
    // The length is the in and out points: known at once.
    EXPECT_DOUBLE_EQ(e.player.GetDuration(), 2.0);
    // Nothing is told inside the calls, and the worker waits for what is to be told.
    EXPECT_TRUE(e.rec.events().empty());
    ASSERT_TRUE(e.rec.waitUntil([&] { return e.rec.count("CacheFrame") > 0; }, 20)) << e.rec.tail();
    const std::vector<EngineEvent> events = e.rec.events();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0].name, "LoadMetaData");
    EXPECT_EQ(events[0].value, 27);  // H.264
    EXPECT_EQ(events[0].thread, std::this_thread::get_id());
    EXPECT_EQ(events[1].name, "Error");
    EXPECT_EQ(events[1].value, 1);
    EXPECT_EQ(events[1].thread, std::this_thread::get_id());
    EXPECT_GT(FirstOf(events, "CacheFrame"), 1);
    EXPECT_EQ(e.rec.count("LoadMetaData"), 1u);
}

TEST(Opening, ReadingClipInformationWaitsForTheProbe) {
    Engine e;
    e.player.Pause();
    ASSERT_TRUE(e.player.AppendVideo(ClipPath("h264_aac.mp4").c_str(), 0.5, 1.0));
    ClipInfo info;
    double start = 0, end = 0;
    ASSERT_TRUE(e.player.GetClipInfo(0, &info, &start, &end));
    EXPECT_EQ(info.codedWidth, 320);
    EXPECT_EQ(info.codedHeight, 240);
    EXPECT_EQ(info.codec, "h264");
    EXPECT_DOUBLE_EQ(start, 0.5);
    // What the probe had to tell was told inside the wait, before the answer.
    EXPECT_EQ(e.rec.count("LoadMetaData"), 1u);
    EXPECT_EQ(e.player.GetVideoWidth(), 320);

    // A file that does not open answers with its path, its report told first.
    ASSERT_TRUE(e.player.AppendVideo("/tmp/vela_opening_none.mp4", 0, 1.0));
    ASSERT_TRUE(e.player.GetClipInfo(1, &info, &start, &end));
    EXPECT_EQ(info.file, "/tmp/vela_opening_none.mp4");
    EXPECT_EQ(info.codedWidth, 0);
    const auto errors = e.rec.named("Error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].value, 1);
    EXPECT_FALSE(e.player.GetClipInfo(2, &info, &start, &end));
}

// Edits and a paused seek right after the appends, while the new files are (most likely) still
// being probed: the seek lands on its frame in its entry, and a file that does not open is told
// of with the index its entry has when the report comes (none once the entry is gone).
// A receiver of the reports delivered inside GetClipInfo's wait inserts a clip of a new file
// before the one asked about: the answer is for the clip now at that index, once it is probed.
TEST(Opening, ClipInfoWaitsForAClipInsertedWhileItWaited) {
    struct InsertingRecorder : EngineRecorder {
        using EngineRecorder::EngineRecorder;
        void OnLoadMetaData(Player* p, int codec) override {
            EngineRecorder::OnLoadMetaData(p, codec);
            p->InsertVideo(0, inserted.c_str(), 0, 1.0);
        }
        std::string inserted;
    };
    Player player;
    InsertingRecorder rec(player);
    player.Init(&rec, false, false, false);
    player.Pause();
    rec.inserted = FreshCopy("h264_aac.mp4");
    ASSERT_FALSE(rec.inserted.empty());
    const std::string first = FreshCopy("h264_aac.mp4");
    ASSERT_TRUE(player.AppendVideo(first.c_str(), 0.5, 1.0));
    ClipInfo info;
    double start = -1, end = -1;
    ASSERT_TRUE(player.GetClipInfo(0, &info, &start, &end));
    EXPECT_DOUBLE_EQ(start, 0.0);  // the inserted clip's in point
    EXPECT_EQ(info.codec, "h264");
    EXPECT_EQ(info.codedWidth, 320);
    ASSERT_TRUE(player.GetClipInfo(1, &info, &start, &end));
    EXPECT_DOUBLE_EQ(start, 0.5);  // the clip appended, moved on by the insert
    player.Shutdown();
    std::remove(first.c_str());
    std::remove(rec.inserted.c_str());
}

TEST(Opening, EditsAndSeeksRacingTheProbeLand) {
    struct Case {
        const char* what;
        // After the appends of entries 0 (playing, 25 fps), 1 (a new file, the same pictures)
        // and 2 (a file that does not exist).
        std::function<void(Player&)> edit;
        int seekIndex;
        double seekTime;
        int frame;       // the frame the seek shows
        int errorIndex;  // -1: no report
    };
    const std::vector<Case> cases = {
        {"seek only", [](Player&) {}, 1, 0.48, 12, 2},
        {"insert before",
         [](Player& p) { p.InsertVideo(0, ClipPath("h264_aac.mp4").c_str(), 0, 1); }, 2, 0.6, 15,
         3},
        {"remove the missing file", [](Player& p) { p.RemoveVideo(2); }, 1, 0.2, 5, -1},
        {"split the new file", [](Player& p) { p.SplitVideo(1, 0.4); }, 2, 0.8, 20, 3},
        {"move the new file first", [](Player& p) { p.SwapVideo(1, 0); }, 0, 0.4, 10, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string fresh = FreshCopy("h264_aac.mp4");
        ASSERT_FALSE(fresh.empty());
        Engine e;
        ASSERT_TRUE(e.player.AppendVideo(ClipPath("h264_aac.mp4").c_str(), 0, 1));
        ASSERT_TRUE(e.player.AppendVideo(fresh.c_str(), 0, 1));
        ASSERT_TRUE(e.player.AppendVideo("/tmp/vela_opening_none.mp4", 0, 1));
        e.player.Pause();  // the first append starts playing
        c.edit(e.player);
        e.player.GoVideoTime(c.seekIndex, c.seekTime);
        // The position is the seek's at once.
        EXPECT_DOUBLE_EQ(e.player.GetCurrentTime(), c.seekTime);
        ASSERT_TRUE(e.rec.waitUntil(
            [&] {
                const auto seeks = e.rec.named("SeekTimeUpdate");
                return !seeks.empty() && seeks.back().index == c.seekIndex &&
                       PlayerProbe::WorkerAtRest(e.player);
            },
            20))
            << e.rec.tail();
        const auto frames = e.rec.named("CacheFrame");
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.back().value, c.frame) << e.rec.tail();
        EXPECT_EQ(frames.back().index, c.seekIndex);
        const auto errors = e.rec.named("Error");
        if (c.errorIndex < 0) {
            EXPECT_TRUE(errors.empty());
        } else {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].value, c.errorIndex);
        }
        e.player.Shutdown();
        unlink(fresh.c_str());
    }
}

// A player paused right after its first append shows the clip's first picture (decoded alone,
// on the decoder just opened), at a key frame in the middle of a file as at its start, and
// steps and play go on from it frame by frame.
TEST(Opening, FirstPicturePausedThenStepsAndPlayGoOn) {
    for (const double start : {0.0, 1.0}) {  // 25 fps, a key frame every second
        SCOPED_TRACE(start);
        Engine e;
        ASSERT_TRUE(e.player.AppendVideo(ClipPath("h264_aac.mp4").c_str(), start, start + 1.5));
        e.player.Pause();
        const int first = static_cast<int>(start * 25);
        auto shownUpTo = [&](int frame) {
            return e.rec.waitUntil(
                [&] {
                    const auto frames = e.rec.named("CacheFrame");
                    return !frames.empty() && frames.back().value == frame &&
                           PlayerProbe::WorkerAtRest(e.player);
                },
                20);
        };
        ASSERT_TRUE(shownUpTo(first)) << e.rec.tail();
        e.player.GoNextFrame();
        ASSERT_TRUE(shownUpTo(first + 1)) << e.rec.tail();
        e.player.GoPrevFrame();
        ASSERT_TRUE(shownUpTo(first)) << e.rec.tail();
        e.rec.clear();
        e.player.Play();
        ASSERT_TRUE(e.rec.waitUntil([&] { return e.rec.count("CacheFrame") >= 5; }, 20));
        std::vector<int> played;
        for (const EngineEvent& f : e.rec.named("CacheFrame")) {
            played.push_back(f.value);
        }
        for (size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(played[i], first + 1 + static_cast<int>(i)) << i;
        }
    }
}
