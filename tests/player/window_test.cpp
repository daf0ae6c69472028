// The engine in window mode on an X server of its own (a private Xvfb, so that windows of other
// tests cannot cover it): what its preview window shows, read back from the screen by the
// frame numbers drawn in the clips, while the programme plays, the window is resized,
// minimised, closed and destroyed from outside; and a programme without a display.
//
// The tests step the engine's clock (a manual clock) and look at the screen while the engine
// is at rest between two of its expiries, so what they see does not depend on how fast a busy
// machine draws.

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../output/XServer.h"
#include "WindowShots.h"
#include "output/PreviewWindow.h"
#include "support/Clips.h"
#include "support/EngineRecorder.h"
#include "support/FrameNumber.h"

using namespace std::chrono_literals;
using output::RectF;
using platform::ManualClock;

namespace {

struct WindowEngine {
    WindowEngine() : rec(player) { initOk = player.Init(&rec, false, true, true); }
    ~WindowEngine() { player.Shutdown(); }
    Player player;
    EngineRecorder rec;
    bool initOk = false;
};

// The window's client area as the screen shows it.
struct Shot : xshot::Pixels {
    bool Bright(int x, int y) const { return Level(x, y) >= 170; }
    bool Dark(int x, int y) const { return Level(x, y) <= 85; }
};

bool TakeShot(unsigned long win, Shot* s) {
    int x, y, w, h;
    if (!xtest::ClientGeometry(win, &x, &y, &w, &h)) {
        return false;
    }
    return xshot::Grab(x, y, w, h, s);
}

// The frame number of a picture drawn at `d` in the shot, or -1 when the client area does not
// show a test clip's frame laid out there: the middle row read across d, every pixel of it
// (away from the bars' edges) of its bar's level, each bar of its level over d's height, and
// the rows just above and below d not that frame (the bars outside d are not cleared, so they
// may still show older frames). 0 (no bright bar) places nothing.
int ReadAt(const Shot& s, const RectF& d) {
    const int left = static_cast<int>(std::lround(d.left));
    const int right = static_cast<int>(std::lround(d.right));
    if (right > s.w || d.bottom > s.h + 0.5f || left < 0 || d.top < 0) {
        return -1;
    }
    auto readRow = [&](int y) {
        std::vector<uint8_t> grey(static_cast<size_t>(right - left));
        for (int x = left; x < right; ++x) {
            grey[x - left] = static_cast<uint8_t>(s.Level(x, y));
        }
        return FrameNumberFromLuma(grey.data(), right - left);
    };
    const int mid = static_cast<int>((d.top + d.bottom) / 2);
    const int n = readRow(mid);
    if (n <= 0) {
        return n;
    }
    const float barWidth = (d.right - d.left) / 16;
    for (int x = left; x < right; ++x) {
        const float pos = (x + 0.5f - d.left) / barWidth;
        const int bar = static_cast<int>(pos);
        const float edge = std::min(pos - bar, bar + 1 - pos) * barWidth;
        if (bar > 15 || edge < 2) {
            continue;
        }
        if ((n >> bar & 1) ? !s.Bright(x, mid) : !s.Dark(x, mid)) {
            return -1;
        }
    }
    for (int bar = 0; bar < 16; ++bar) {
        const int x = static_cast<int>(d.left + (bar + 0.5f) * barWidth);
        for (int y = static_cast<int>(d.top + 1.5f); y + 1.5f < d.bottom; ++y) {
            if ((n >> bar & 1) ? !s.Bright(x, y) : !s.Dark(x, y)) {
                return -1;
            }
        }
    }
    for (int y : {static_cast<int>(d.top) - 3, static_cast<int>(d.bottom + 0.5f) + 2}) {
        if (y >= 0 && y < s.h && readRow(y) == n) {
            return -1;  // the frame goes on beyond d
        }
    }
    return n;
}

// Steps the clock expiry by expiry, running the creating thread's calls, and takes a shot at
// each rest once the window has drawn what it was given, until one shows a frame numbered above
// `after` at `d`; its number, or -1 when none does within a few seconds of the clock.
int WaitForFrameAt(ManualClock& clock, EngineRecorder& rec, unsigned long win, const RectF& d,
                   int after, Shot* shot) {
    for (int step = 0; step < 200; ++step) {
        int64_t due = 0;
        if (!rec.waitForRest(
                clock, [] { return false; }, &due)) {
            return -1;
        }
        output::PreviewWindow::SyncAll();
        if (TakeShot(win, shot)) {
            const int n = ReadAt(*shot, d);
            if (n > after) {
                return n;
            }
        }
        clock.AdvanceTo(due);
    }
    return -1;
}

// Whether a call waits on this thread's queue (without running it).
bool CallQueued() {
    pollfd fd{platform::ApcQueue::current()->fd(), POLLIN, 0};
    return poll(&fd, 1, 0) > 0;
}

const RectF kFull{0, 0, 1280, 720};

}  // namespace

// A programme of a 1920x1080 entry and a 320x240 one: every screenshot shows the frame the
// clock has reached, filling the 1280x720 client; the second file's 4:3 frames come fitted
// into the first file's 16:9 size, so they fill the client's middle between black bars.
// Nothing goes to the owner's frame reports.
TEST(WindowEngine, FramesDrawnFollowTheClockAcrossACut) {
    ManualClock clock;
    WindowEngine e;
    ASSERT_TRUE(e.initOk);
    const unsigned long win = xshot::FindWindowOfClass("AQ_VIDEO");
    ASSERT_NE(win, 0u);
    int x, y, cw, ch;
    ASSERT_TRUE(xtest::ClientGeometry(win, &x, &y, &cw, &ch));
    EXPECT_EQ(cw, 1280);
    EXPECT_EQ(ch, 720);
    EXPECT_EQ(x, 320);
    EXPECT_EQ(y, 180);

    ASSERT_TRUE(e.player.AppendVideo(ClipPath("h264_1080p.mp4").c_str(), 0, 1.2));
    ASSERT_TRUE(e.player.AppendVideo(ClipPath("h264_aac.mp4").c_str(), 2.0, 3.0));
    EXPECT_EQ(e.player.GetVideoWidth(), 1920);
    EXPECT_EQ(e.player.GetVideoHeight(), 1080);

    struct Reading {
        int number;
        int expectLow, expectHigh;  // from the engine's time just before and after the shot
        int index;
    };
    std::vector<Reading> readings;
    std::string log;
    const int64_t t0 = clock.Now();
    Shot shot;
    auto ended = [&] { return e.rec.count("AudioTime") > 0; };
    for (int step = 0; !ended() && step < 500; ++step) {
        int64_t due = 0;
        ASSERT_TRUE(e.rec.waitForRest(clock, ended, &due)) << e.rec.tail();
        if (ended()) {
            break;
        }
        // At rest the clock's last frame has been drawn, and the next one handed on: the frame
        // shown lies between the engine's times around the shot, give or take a frame.
        output::PreviewWindow::SyncAll();
        const double before = e.player.GetCurrentTime();
        const int index = e.player.GetCurrentIndex();
        ASSERT_TRUE(TakeShot(win, &shot));
        const double after = e.player.GetCurrentTime();
        if (index == e.player.GetCurrentIndex() && after >= before) {
            // At the cut the index moves on before the seek's first frame is drawn. A full
            // frame also reads in the middle (its bars are as high): it is read in full first.
            const RectF kFitted{160, 0, 1120, 720};
            int n = ReadAt(shot, kFull);
            if (n < 0) {
                n = ReadAt(shot, kFitted);
            }
            readings.push_back({n, static_cast<int>(std::lround(before * 25)),
                                static_cast<int>(std::lround(after * 25)), index});
            log += " " + std::to_string(n) + "@" + std::to_string(index) + "[" +
                   std::to_string(readings.back().expectLow) + "," +
                   std::to_string(readings.back().expectHigh) + "]";
        }
        clock.AdvanceTo(due);
    }
    const double played = static_cast<double>(clock.Now() - t0) / 1e7;
    ASSERT_EQ(e.rec.count("AudioTime"), 1u) << e.rec.tail();
    EXPECT_NEAR(played, 2.2, 0.5);  // the clock kept time

    SCOPED_TRACE("readings:" + log);
    std::vector<int> first, second;
    int last = -1;
    for (const Reading& r : readings) {
        if (r.number < 0) {
            ADD_FAILURE() << "a shot shows no frame at the full layout";
            continue;
        }
        if (r.number == 0 && r.expectHigh <= 1) {
            continue;  // the start: the first frame, or the window before it
        }
        EXPECT_GE(r.number, last) << "frames drawn out of order";
        last = r.number;
        // At the cut the index moves on before the seek's first frame is drawn.
        if ((r.number >= 50) == (r.index == 1)) {
            EXPECT_GE(r.number, r.expectLow - 2);
            EXPECT_LE(r.number, r.expectHigh + 1);
            // Each expiry draws the frame handed on before it, not the one it hands on next
            // (no frame is drawn ahead of its time, none is passed over), and the position
            // is that frame's.
            EXPECT_EQ(r.number, r.expectLow) << "not the frame the position names";
        }
        (r.number < 50 ? first : second).push_back(r.number);
    }
    ASSERT_GE(first.size(), 5u);
    ASSERT_GE(second.size(), 5u);
    // Even when the clock drops late frames it stops at the entry's end (1.2 s, frame 30).
    EXPECT_LE(first.back(), 30);
    EXPECT_GE(first.back(), 20);
    EXPECT_GE(second.front(), 50);
    EXPECT_GE(second.back(), 68);
    EXPECT_LE(second.back(), 75);
    EXPECT_EQ(e.rec.count("CacheFrame"), 0u);
    EXPECT_EQ(e.rec.count("ShowFrame"), 0u);
    EXPECT_GT(e.rec.count("TimeUpdate"), 20u);
}

// The new client size reaches the engine on the creating thread: until that thread runs its
// calls the clock keeps drawing at the old layout; then the next frames are drawn at the new
// one. Minimising (the window unmapped and mapped again) changes nothing.
TEST(WindowEngine, ResizeRedrawsAtTheNewLayoutAndMinimiseChangesNothing) {
    ManualClock clock;
    WindowEngine e;
    ASSERT_TRUE(e.initOk);
    const unsigned long win = xshot::FindWindowOfClass("AQ_VIDEO");
    ASSERT_NE(win, 0u);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(e.player.AppendVideo(ClipPath("h264_1080p.mp4").c_str(), 0, 4.0));
    }
    // At the screen's top left, so that the larger client stays on the screen.
    xshot::Move(win, 0, 0);
    Shot shot;
    int n = WaitForFrameAt(clock, e.rec, win, kFull, 0, &shot);
    ASSERT_GT(n, 0) << e.rec.tail();

    struct Step {
        int cw, ch;
        RectF layout;
    } steps[] = {
        {1280, 1000, {0, 140, 1280, 860}},
        {1000, 720, {0, 78.75f, 1000, 641.25f}},
    };
    RectF old = kFull;
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << "client " << s.cw << "x" << s.ch);
        xtest::Resize(win, s.cw, s.ch);
        // The new size waits as a call for this thread, which runs none meanwhile: frames go
        // on at the old layout.
        const auto limit = std::chrono::steady_clock::now() + 60s;
        while (!CallQueued() && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(CallQueued()) << "the new size did not reach the engine";
        for (int i = 0; i < 3; ++i) {
            int64_t due = 0;
            ASSERT_TRUE(clock.WaitForExpiry(&due, 60000));
            clock.AdvanceTo(due);
        }
        ASSERT_TRUE(clock.WaitUntilSettled(60000));
        output::PreviewWindow::SyncAll();
        ASSERT_TRUE(TakeShot(win, &shot));
        ASSERT_EQ(shot.w, s.cw);
        ASSERT_EQ(shot.h, s.ch);
        if (old.bottom <= s.ch && old.right <= s.cw) {
            const int kept = ReadAt(shot, old);
            EXPECT_GT(kept, n) << "the old layout is not drawn on";
            n = std::max(n, kept);
        }
        EXPECT_LE(ReadAt(shot, s.layout), 0) << "the new layout drawn before the engine had it";
        const int64_t t0 = clock.Now();
        const int redrawn = WaitForFrameAt(clock, e.rec, win, s.layout, 0, &shot);
        const double took = static_cast<double>(clock.Now() - t0) / 1e7;
        ASSERT_GT(redrawn, 0) << "the new layout is not drawn";
        EXPECT_GE(redrawn, n);
        EXPECT_LT(took, 0.5) << "the new layout came late";
        // The clock goes on drawing at it.
        n = WaitForFrameAt(clock, e.rec, win, s.layout, redrawn, &shot);
        EXPECT_GT(n, redrawn);
        old = s.layout;
    }

    xshot::Unmap(win);
    ASSERT_TRUE(e.rec.stepExpiries(clock, 8));
    xshot::Map(win);
    ASSERT_TRUE(e.rec.stepExpiries(clock, 3));
    const int restored = WaitForFrameAt(clock, e.rec, win, old, n, &shot);
    EXPECT_GT(restored, n) << "not drawn at the same layout after a minimise";
    int x, y, cw, ch;
    ASSERT_TRUE(xtest::ClientGeometry(win, &x, &y, &cw, &ch));
    EXPECT_EQ(cw, 1000);
    EXPECT_EQ(ch, 720);
    EXPECT_EQ(e.rec.count("CacheFrame"), 0u);
    EXPECT_EQ(e.rec.count("ShowFrame"), 0u);
}

// A 320x240 programme is pillar-boxed in the client; the window goes (the user closes it by its
// close box, another client destroys it, or kills the connection it was made on) and the
// engine plays on through its cut to the end, and shuts down cleanly.
TEST(WindowEngine, ClosedWindowLeavesTheEnginePlaying) {
    struct Case {
        const char* what;
        void (*end)(unsigned long);
    } cases[] = {{"the close box", xtest::SendCloseBox},
                 {"destroyed by another client", xtest::DestroyWindow},
                 {"its client killed", xtest::KillClient}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ManualClock clock;
        auto e = std::make_unique<WindowEngine>();
        ASSERT_TRUE(e->initOk);
        const unsigned long win = xshot::FindWindowOfClass("AQ_VIDEO");
        ASSERT_NE(win, 0u);
        ASSERT_TRUE(e->player.AppendVideo(ClipPath("h264_aac.mp4").c_str(), 0, 0.6));
        ASSERT_TRUE(e->player.AppendVideo(ClipPath("h264_aac.mp4").c_str(), 2.0, 2.6));
        Shot shot;
        ASSERT_GT(WaitForFrameAt(clock, e->rec, win, {160, 0, 1120, 720}, 0, &shot), 0)
            << e->rec.tail();
        ASSERT_EQ(e->player.GetCurrentIndex(), 0);

        c.end(win);
        ASSERT_TRUE(e->rec.waitUntil([&] { return !xtest::WindowExists(win); }, 60));
        EXPECT_EQ(xshot::FindWindowOfClass("AQ_VIDEO"), 0u);
        const size_t timesAtClose = e->rec.count("TimeUpdate");
        ASSERT_TRUE(e->rec.stepUntil(clock, [&] { return e->rec.count("AudioTime") > 0; }))
            << e->rec.tail();
        EXPECT_GT(e->rec.count("TimeUpdate"), timesAtClose + 10);
        EXPECT_EQ(e->rec.named("TimeUpdate").back().index, 1);
        EXPECT_EQ(e->rec.count("CacheFrame"), 0u);
        EXPECT_EQ(e->rec.count("ShowFrame"), 0u);
        const auto t0 = std::chrono::steady_clock::now();
        e.reset();
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5);
    }
}

// Without a display there is no window and Init says so; the creating thread is reachable
// all the same, so the programme moves on at its cut and plays to its end.
TEST(WindowEngine, NoDisplayInitFailsAndTheProgrammePlaysThrough) {
    const std::string display = std::getenv("DISPLAY");
    unsetenv("DISPLAY");
    {
        ManualClock clock;
        WindowEngine e;
        EXPECT_FALSE(e.initOk);
        ASSERT_TRUE(e.player.AppendVideo(ClipPath("h264_aac.mp4").c_str(), 0, 0.6));
        ASSERT_TRUE(e.player.AppendVideo(ClipPath("other.mkv").c_str(), 0, 0.6));
        ASSERT_TRUE(e.rec.stepUntil(clock, [&] { return e.rec.count("AudioTime") > 0; }))
            << e.rec.tail();
        auto times = e.rec.named("TimeUpdate");
        ASSERT_FALSE(times.empty());
        EXPECT_EQ(times.back().index, 1);
        EXPECT_GT(times.back().programmeTime, 1.0);
        EXPECT_EQ(e.rec.count("CacheFrame"), 0u);
        EXPECT_EQ(e.rec.count("ShowFrame"), 0u);
    }
    setenv("DISPLAY", display.c_str(), 1);
    EXPECT_EQ(xshot::FindWindowOfClass("AQ_VIDEO"), 0u);
}

// Runs the tests on a private Xvfb of 1920x1080 (its number chosen by the server itself).
// A seek into an entry whose file does not open: the window shows black, not the picture of
// the entry before, and the entry is reported.
// After a pause from play (forwards, faster, backwards) the window shows the frame the
// position names, and the last frame-shown report names it too; a step then draws the next.
TEST(WindowEngine, PausedPictureIsTheFrameThePositionNames) {
    WindowEngine e;
    ASSERT_TRUE(e.initOk);
    const unsigned long win = xshot::FindWindowOfClass("AQ_VIDEO");
    ASSERT_NE(win, 0u);
    ASSERT_TRUE(e.player.AppendVideo(ClipPath("h264_aac.mp4").c_str(), 0, 4));
    const RectF fitted{160, 0, 1120, 720};
    const auto frameAt = [](double t) { return static_cast<int>(std::lround(t * 25)); };
    Shot shot;
    const auto drawn = [&] {
        e.rec.pump(0.1);  // the window's draw and its report come through queued calls
        output::PreviewWindow::SyncAll();
        return TakeShot(win, &shot) ? ReadAt(shot, fitted) : -1;
    };
    for (const double rate : {1.0, 2.0, -1.0}) {
        SCOPED_TRACE(rate);
        e.player.Pause();
        const size_t seeks = e.rec.count("SeekTimeUpdate");
        e.player.GoVideoTime(0, rate > 0 ? 0.6 : 3.2);
        ASSERT_TRUE(e.rec.waitUntil([&] { return e.rec.count("SeekTimeUpdate") > seeks; }, 60));
        ASSERT_TRUE(e.player.SetPlaybackRate(rate));
        const size_t shown = e.rec.count("FrameShown");
        const size_t pauses = e.rec.count("Pause");
        e.player.Play();
        ASSERT_TRUE(e.rec.waitUntil([&] { return e.rec.count("FrameShown") > shown + 10; }, 60))
            << e.rec.tail();
        e.player.Pause();
        ASSERT_TRUE(e.rec.waitUntil([&] { return e.rec.count("Pause") > pauses; }, 60));
        const int paused = drawn();
        EXPECT_EQ(paused, frameAt(e.player.GetCurrentTime())) << e.rec.tail();
        EXPECT_EQ(frameAt(e.rec.named("FrameShown").back().fileTime), paused);

        const size_t before = e.rec.count("SeekTimeUpdate");
        e.player.GoNextFrame();
        ASSERT_TRUE(e.rec.waitUntil([&] { return e.rec.count("SeekTimeUpdate") > before; }, 60));
        EXPECT_EQ(drawn(), paused + 1) << e.rec.tail();
        EXPECT_EQ(frameAt(e.player.GetCurrentTime()), paused + 1);
        e.player.SetPlaybackRate(1);
    }
}

TEST(WindowEngine, SeekIntoAnEntryThatDoesNotPlayShowsBlack) {
    ManualClock clock;
    WindowEngine e;
    ASSERT_TRUE(e.initOk);
    const unsigned long win = xshot::FindWindowOfClass("AQ_VIDEO");
    ASSERT_NE(win, 0u);
    ASSERT_TRUE(e.player.AppendVideo(ClipPath("h264_aac.mp4").c_str(), 0, 2));
    ASSERT_TRUE(e.player.AppendVideo("/nonexistent/clip.mp4", 0, 1));
    e.player.Pause();
    e.player.GoVideoTime(0, 1.0);
    const RectF fitted{160, 0, 1120, 720};
    Shot shot;
    // Paused, no clock runs: the seek's picture is drawn before its report.
    const auto reported = [&](int index, double time) {
        const std::vector<EngineEvent> s = e.rec.named("SeekTimeUpdate");
        return !s.empty() && s.back().index == index && std::fabs(s.back().fileTime - time) < 1e-6;
    };
    ASSERT_TRUE(e.rec.waitUntil([&] { return reported(0, 1.0); }, 60)) << e.rec.tail();
    output::PreviewWindow::SyncAll();
    ASSERT_TRUE(TakeShot(win, &shot));
    ASSERT_EQ(ReadAt(shot, fitted), 25);

    const size_t errors = e.rec.count("Error");
    e.player.GoVideoTime(1, 0.0);
    ASSERT_TRUE(e.rec.waitUntil([&] { return e.rec.count("Error") > errors; }, 60));
    EXPECT_EQ(e.rec.named("Error").back().value, 1);
    ASSERT_TRUE(e.rec.waitUntil([&] { return reported(1, 0.0); }, 60)) << e.rec.tail();
    output::PreviewWindow::SyncAll();
    ASSERT_TRUE(TakeShot(win, &shot));
    int brightest = 0;
    for (int y = 0; y < shot.h; y += 4) {
        for (int x = 0; x < shot.w; x += 4) {
            brightest = std::max(brightest, shot.Level(x, y));
        }
    }
    EXPECT_LE(brightest, 8) << "the picture before is still shown";
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    unsetenv("SDL_VIDEODRIVER");
    if (!xtest::StartServer() || !xshot::Open()) {
        std::fprintf(stderr, "no X server\n");
        xtest::StopServer();
        return 1;
    }
    const int rc = RUN_ALL_TESTS();
    xshot::Close();
    xtest::StopServer();
    return rc;
}
