// Edits while the programme plays move the playing entry in programme time; the clock, which
// the sound re-anchors whenever the device ran dry, stays on the sound all the same.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <utility>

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
