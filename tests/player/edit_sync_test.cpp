// Edits while the programme plays move the playing entry in programme time; the clock, which
// the sound re-anchors whenever the device ran dry, stays on the sound all the same.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "support/Clips.h"
#include "support/EngineRecorder.h"
#include "support/PlayerProbe.h"

namespace {

// Runs `onPlay` on the worker inside the next play report: a test holds the worker there.
class HoldingRecorder : public EngineRecorder {
public:
    using EngineRecorder::EngineRecorder;
    std::function<void()> onPlay;  // set before the Play request that reaches it

    void OnPlay(Player* p) override {
        EngineRecorder::OnPlay(p);
        if (std::function<void()> f = std::exchange(onPlay, nullptr)) {
            f();
        }
    }
    std::function<void()> onSeekReport;  // likewise, inside the next seek or step report
    void OnSeekTimeUpdate(Player* p, bool seek) override {
        EngineRecorder::OnSeekTimeUpdate(p, seek);
        if (std::function<void()> f = std::exchange(onSeekReport, nullptr)) {
            f();
        }
    }
};

struct Engine {
    Engine() : rec(player) { player.Init(&rec, false, false, true); }
    ~Engine() { player.Shutdown(); }
    Player player;
    HoldingRecorder rec;
};

constexpr double kBytesPerSecond = 48000 * 4;  // the clip's sound: 48 kHz, 16-bit stereo

}  // namespace

// An entry inserted before the playing one while paused, then play with the worker held until
// the device has played out what it had: the sound that comes back re-anchors the clock, and
// the picture moves on with the sound rather than waiting for the inserted entry's length.
TEST(EditSync, ClockStaysOnTheSoundAfterAnEditBeforeThePlayingEntry) {
    Engine e;
    ASSERT_TRUE(e.player.AppendVideo(ClipPath("h264_aac.mp4").c_str(), 0, 4));
    ASSERT_TRUE(e.rec.waitUntil([&] { return e.player.GetCurrentTime() > 0.3; }, 20))
        << e.rec.tail();
    e.player.Pause();
    ASSERT_TRUE(e.rec.waitUntil([&] { return e.rec.count("Pause") > 0; }, 20));
    ASSERT_TRUE(e.player.InsertVideo(0, ClipPath("other.mkv").c_str(), 0, 2));
    ASSERT_EQ(e.player.GetCurrentIndex(), 1);

    std::atomic<uint64_t> played0{0};
    std::atomic<double> position0{0};
    std::atomic<bool> released{false};
    e.rec.onPlay = [&] {
        e.rec.waitUntil([&] { return PlayerProbe::SoundDrained(e.player); }, 20);
        played0 = PlayerProbe::SoundPlayed(e.player);
        position0 = e.player.GetCurrentTime();
        released = true;
    };
    e.player.Play();
    ASSERT_TRUE(e.rec.waitUntil([&] { return released.load(); }, 30)) << e.rec.tail();
    ASSERT_LT(position0.load(), 3.0);

    // A second of sound after the device ran dry: the picture moved with it.
    ASSERT_TRUE(e.rec.waitUntil(
        [&] { return PlayerProbe::SoundPlayed(e.player) >= played0 + kBytesPerSecond; }, 20));
    const double moved = e.player.GetCurrentTime() - position0;
    EXPECT_GT(moved, 0.6) << e.rec.tail(30);
    EXPECT_LT(moved, 1.4) << e.rec.tail(30);
}

// A seek inside the playing entry, then (before the worker takes it) an edit that moves that
// entry's index: the seek lands in the same entry at its new place, and the position read
// right after the edit is already that place. Entries B (file times 2 to 6) and A (10 to 14)
// of one clip (25 fps, frame n at n / 25 s), playing A; the seek is to 12 s (frame 300).
TEST(EditSync, SeekOvertakenByAnEditLandsInItsEntry) {
    struct Case {
        const char* name;
        void (*edit)(Player&);
        int index;             // A's index after the edit
        double programmeTime;  // of file time 12 in A there
    };
    const Case cases[] = {
        {"SwapToTheFront", [](Player& p) { p.SwapVideo(1, 0); }, 0, 2},
        {"RemoveTheEntryBefore", [](Player& p) { ASSERT_TRUE(p.RemoveVideo(0)); }, 0, 2},
        {"SplitTheEntryBefore", [](Player& p) { p.SplitVideo(0, 4); }, 2, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine e;
        ASSERT_TRUE(e.player.AppendVideo(ClipPath("long.mp4").c_str(), 2, 6));
        e.player.Pause();
        ASSERT_TRUE(e.player.AppendVideo(ClipPath("long.mp4").c_str(), 10, 14));
        e.player.GoVideoTime(1, 11);
        ASSERT_TRUE(e.rec.waitUntil(
            [&] {
                return e.player.GetPaused() && e.rec.count("SeekTimeUpdate") > 0 &&
                       e.player.GetCurrentIndex() == 1;
            },
            30))
            << e.rec.tail();

        // The worker is held inside the report of a step, so the seek and the edit both come
        // before it takes the seek.
        std::atomic<bool> held{false};
        std::atomic<bool> release{false};
        e.rec.onSeekReport = [&] {
            held = true;
            while (!release) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        };
        e.player.GoNextFrame();
        ASSERT_TRUE(e.rec.waitUntil([&] { return held.load(); }, 30)) << e.rec.tail();
        e.rec.clear();
        e.player.SetCurrentTime(12);
        c.edit(e.player);
        const Player::Position now = e.player.GetPosition();
        EXPECT_DOUBLE_EQ(now.fileTime, 12);
        EXPECT_DOUBLE_EQ(now.programmeTime, c.programmeTime);
        release = true;

        ASSERT_TRUE(e.rec.waitUntil([&] { return e.rec.count("SeekTimeUpdate") > 0; }, 30))
            << e.rec.tail();
        const EngineEvent report = e.rec.named("SeekTimeUpdate").back();
        EXPECT_EQ(report.index, c.index);
        EXPECT_DOUBLE_EQ(report.fileTime, 12);
        EXPECT_DOUBLE_EQ(report.programmeTime, c.programmeTime);
        const std::vector<EngineEvent> frames = e.rec.named("CacheFrame");
        ASSERT_FALSE(frames.empty()) << e.rec.tail();
        EXPECT_EQ(frames.back().value, 300) << e.rec.tail();
        EXPECT_EQ(e.player.GetCurrentIndex(), c.index);
    }
}
