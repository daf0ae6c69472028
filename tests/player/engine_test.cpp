// The engine with real decoders on the test clips: what it hands on and reports.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <new>
#include <random>
#include <thread>

#include "support/Clips.h"
#include "decoder/ClipDecoder.h"
#include "support/EngineRecorder.h"
#include "support/PlayerProbe.h"

namespace {

using Engine = RecordedEngine;

// Steps the clock through the programme to its end and the rewind to its start.
bool PlayToEnd(EngineRecorder& rec, platform::ManualClock& clock) {
    return rec.stepUntil(clock, [&] { return RewoundToStart(rec); });
}

}  // namespace

TEST(Engine, CreateAndShutDownWithoutClips) {
    for (int i = 0; i < 20; ++i) {
        Engine e;
    }
    Engine e;
    e.rec.pump(0.05);
    EXPECT_TRUE(e.rec.events().empty());
    EXPECT_TRUE(e.player.GetPaused());
}

TEST(Engine, FirstAppendReportsMetadataAndStartsPlaying) {
    platform::ManualClock clock;
    Engine e;
    e.player.AppendVideo(ClipPath("h264_aac.mp4").c_str(), 0, 1.0);
    // The file is probed after the append returns. Reading the size waits for the probe, and
    // the report comes first, on this thread.
    EXPECT_EQ(e.player.GetVideoWidth(), 320);
    EXPECT_EQ(e.player.GetVideoHeight(), 240);
    auto meta = e.rec.named("LoadMetaData");
    ASSERT_EQ(meta.size(), 1u);
    EXPECT_EQ(meta[0].thread, std::this_thread::get_id());
    EXPECT_DOUBLE_EQ(e.player.GetDuration(), 1.0);

    e.player.AppendVideo(ClipPath("other.mkv").c_str(), 0, 1.0);
    EXPECT_EQ(e.rec.count("LoadMetaData"), 1u);
    EXPECT_EQ(e.player.GetVideoWidth(), 320);

    ASSERT_TRUE(PlayToEnd(e.rec, clock)) << e.rec.tail();
    auto seeks = e.rec.named("SeekTimeUpdate");
    ASSERT_GE(seeks.size(), 3u);  // start, the cut, the rewind
    EXPECT_EQ(seeks.front().value, 1);
    EXPECT_EQ(seeks.back().value, 1);
    ASSERT_TRUE(e.rec.waitUntil([&] { return e.player.GetPaused(); }, 2));
    EXPECT_EQ(e.player.GetCurrentIndex(), 0);
}

TEST(Engine, FramesAdvanceWithTheClockAndCutsMoveOn) {
    platform::ManualClock clock;
    Engine e;
    e.player.AppendVideo(ClipPath("h264_aac.mp4").c_str(), 0, 1.0);
    e.player.AppendVideo(ClipPath("h264_aac.mp4").c_str(), 2.0, 3.0);
    const int64_t t0 = clock.Now();
    ASSERT_TRUE(e.rec.stepUntil(clock, [&] { return e.rec.count("AudioTime") > 0; }))
        << e.rec.tail();
    const double played = static_cast<double>(clock.Now() - t0) / 1e7;
    EXPECT_NEAR(played, 2.0, 0.3) << e.rec.tail(400);
    ASSERT_TRUE(e.rec.waitUntil([&] { return RewoundToStart(e.rec); }, 60)) << e.rec.tail();

    // First entry: frames 0..24, second: 50..74 (the rewind shows frame 0 again at the end).
    std::vector<int> shown = CachedNumbers(e.rec);
    ASSERT_FALSE(shown.empty());
    shown.pop_back();
    std::vector<int> first, second;
    for (int n : shown) {
        (n < 50 ? first : second).push_back(n);
    }
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    for (size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(first[i], static_cast<int>(i));
    }
    EXPECT_GE(first.back(), 24);
    EXPECT_EQ(second.front(), 50);
    for (size_t i = 1; i < second.size(); ++i) {
        EXPECT_EQ(second[i], second[i - 1] + 1);
    }
    // Cached frames are handed on ahead of the clock: each comes before its own show time.
    auto times = e.rec.named("TimeUpdate");
    ASSERT_FALSE(times.empty());
    int lastIndex = -1;
    for (const EngineEvent& t : times) {
        EXPECT_GE(t.index, lastIndex);
        lastIndex = t.index;
    }
    EXPECT_EQ(lastIndex, 1);
}

// A seek to another entry moves the position at once, and the worker changes entry later: a
// time report in between (the clock's timer, still on the entry being left) carries the seek's
// programme time, not one made of the playing entry with the seek's file time.
TEST(Engine, TimeReportWhileASeekWaitsCarriesTheSeeksProgrammeTime) {
    platform::ManualClock clock;
    Engine e;
    e.player.AppendVideo(ClipPath("h264_aac.mp4").c_str(), 0, 1.0);
    e.player.AppendVideo(ClipPath("other.mkv").c_str(), 0, 1.0);
    ASSERT_TRUE(e.rec.stepUntil(clock, [&] { return e.rec.count("TimeUpdate") > 2; }))
        << e.rec.tail();
    // At rest with the timer armed for the next frame: its expiry reports the time first.
    ASSERT_TRUE(e.rec.waitForRest(clock, [] { return false; })) << e.rec.tail();
    size_t before = 0;
    bool reported = false;
    {
        std::unique_lock<std::mutex> hold = PlayerProbe::HoldCommands(e.player);
        std::thread host([&] { e.player.GoVideoTime(1, 0.5); });
        const bool moved = e.rec.waitUntil([&] { return e.player.GetCurrentTime() == 0.5; }, 20);
        before = e.rec.count("TimeUpdate");
        // The clock's timer runs on to its report (the worker, whatever wakes it, waits for the
        // lock at the start of its pass).
        reported = moved && e.rec.waitUntil(
                                [&] {
                                    int64_t due = 0;
                                    if (clock.NextExpiry(&due)) {
                                        clock.AdvanceTo(due);
                                    }
                                    return e.rec.count("TimeUpdate") > before;
                                },
                                20);
        hold.unlock();
        host.join();
    }
    ASSERT_TRUE(reported) << e.rec.tail();
    const EngineEvent waiting = e.rec.named("TimeUpdate")[before];
    EXPECT_EQ(waiting.index, 0);
    EXPECT_NEAR(waiting.fileTime, 0.5, 1e-9);
    EXPECT_NEAR(waiting.programmeTime, 1.5, 1e-9);

    ASSERT_TRUE(e.rec.stepUntil(clock, [&] { return e.rec.count("AudioTime") > 0; }))
        << e.rec.tail();
    for (const EngineEvent& t : e.rec.named("TimeUpdate")) {
        EXPECT_GE(t.programmeTime, 0) << "entry " << t.index << " at " << t.fileTime;
        EXPECT_LE(t.programmeTime, 2) << "entry " << t.index << " at " << t.fileTime;
    }
}

TEST(Engine, SixtyFramesPerSecondIsHandedOnAtEverySecondFrame) {
    platform::ManualClock clock;
    Engine e;
    e.player.AppendVideo(ClipPath("h264_60fps.mp4").c_str(), 0, 0.5);
    ASSERT_TRUE(PlayToEnd(e.rec, clock)) << e.rec.tail();
    std::vector<int> shown = CachedNumbers(e.rec);
    shown.pop_back();  // the rewind
    // On the grid of 30 a second from the seek's frame 0 on, also where the clock waited for
    // the first packets after the seek, up to the last frame on the grid before the entry's end
    // (frame 28; 29 at 0.483 s shares its slot, 30 at 0.5 s was cut away).
    ASSERT_EQ(shown.size(), 15u) << ::testing::PrintToString(shown);
    for (size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(shown[i], static_cast<int>(2 * i)) << ::testing::PrintToString(shown);
    }
}

TEST(Engine, SeekAndStepsWhilePausedShowTheFrameTheyName) {
    Engine e;
    e.player.AppendVideo(ClipPath("h264_aac.mp4").c_str(), 0, 4.0);
    e.player.Pause();
    ASSERT_TRUE(
        e.rec.waitUntil([&] { return e.player.GetPaused() && e.rec.count("SeekTimeUpdate"); }, 5));
    e.rec.pump(0.1);

    struct Step {
        const char* what;
        std::function<void()> act;
        int frame;
        bool seek;
    } steps[] = {
        {"seek 1.0", [&] { e.player.GoVideoTime(0, 1.0); }, 25, true},
        {"seek 1.01", [&] { e.player.GoVideoTime(0, 1.01); }, 26, true},
        {"back", [&] { e.player.GoPrevFrame(); }, 25, false},
        {"back", [&] { e.player.GoPrevFrame(); }, 24, false},
        {"forward", [&] { e.player.GoNextFrame(); }, 25, false},
        {"back back forward",
         [&] {
             e.player.GoPrevFrame();
             e.player.GoPrevFrame();
             e.player.GoNextFrame();
         },
         24, false},
        {"back forward forward",
         [&] {
             e.player.GoPrevFrame();
             e.player.GoNextFrame();
             e.player.GoNextFrame();
         },
         25, false},
        {"programme 2.0", [&] { e.player.SetTotalProgress(2.0); }, 50, true},
        {"seek 0", [&] { e.player.GoVideoTime(0, 0); }, 0, true},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        e.rec.clear();
        s.act();
        ASSERT_TRUE(e.rec.waitUntil([&] { return e.rec.count("SeekTimeUpdate") > 0; }, 5));
        // Requests made one after another may still reach the worker in two batches: the
        // frame they name comes with the last.
        e.rec.waitUntil(
            [&] {
                auto f = CachedNumbers(e.rec);
                return !f.empty() && f.back() == s.frame;
            },
            2);
        e.rec.pump(0.05);
        auto frames = CachedNumbers(e.rec);
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.back(), s.frame);
        EXPECT_EQ(e.rec.named("SeekTimeUpdate").back().value, s.seek ? 1 : 0);
        EXPECT_NEAR(e.player.GetCurrentTime(), s.frame / 25.0, 1e-3);
        EXPECT_TRUE(e.player.GetPaused());
        EXPECT_EQ(e.rec.count("Play"), 0u);
    }
}

TEST(Engine, BrokenAndMissingFilesBecomeEntriesAndShutDownPromptly) {
    const char* names[] = {"missing.mp4",   "empty.mp4",      "random.mp4",
                           "truncated.mp4", "audio_only.m4a", "video_only.mp4"};
    const auto t0 = std::chrono::steady_clock::now();
    {
        Engine e;
        for (const char* n : names) {
            EXPECT_TRUE(e.player.AppendVideo(ClipPath(n).c_str(), 0, 1.0));
        }
        EXPECT_DOUBLE_EQ(e.player.GetDuration(), 6.0);
        // The same path again shares the source.
        e.player.AppendVideo(ClipPath("missing.mp4").c_str(), 0, 1.0);
        EXPECT_EQ(PlayerProbe::TimelineOf(e.player).Entries()[0].source,
                  PlayerProbe::TimelineOf(e.player).Entries()[6].source);
        e.rec.pump(0.5);
    }
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5.0);
}

// An entry whose file cannot be played (missing, or with neither video nor sound) is passed
// over at once, wherever it stands in the programme, and the programme still reaches its end.
// The cut into it hands on one black picture in place of the last one shown, and reports the
// entry.
TEST(Engine, UnplayableEntriesArePassedOver) {
    struct Case {
        std::vector<const char*> clips;  // 0.6 s of each
        std::vector<int> played;         // the entries whose pictures are handed on, in order
    };
    const Case cases[] = {
        {{"h264_aac.mp4", "missing.mp4", "other.mkv"}, {0, 2}},
        {{"missing.mp4", "h264_aac.mp4"}, {1}},
        {{"h264_aac.mp4", "subtitles_only.mkv"}, {0}},
        {{"random.mp4", "h264_aac.mp4", "empty.mp4", "missing.mp4", "other.mkv"}, {1, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clips.front() + std::string(" ... ") + c.clips.back());
        platform::ManualClock clock;
        Engine e;
        for (const char* clip : c.clips) {
            e.player.AppendVideo(ClipPath(clip).c_str(), 0, 0.6);
        }
        const int64_t t0 = clock.Now();
        ASSERT_TRUE(PlayToEnd(e.rec, clock)) << e.rec.tail();
        const double elapsed = static_cast<double>(clock.Now() - t0) / 1e7;
        EXPECT_NEAR(elapsed, 0.6 * c.played.size(), 0.4) << e.rec.tail(40);
        // The entries current at each handed-on frame (the rewind's frame dropped).
        std::vector<EngineEvent> frames = e.rec.named("CacheFrame");
        ASSERT_FALSE(frames.empty());
        frames.pop_back();
        std::vector<int> played;
        std::vector<int> blackIn;  // entries that handed on a black picture (no bar lit)
        for (const EngineEvent& f : frames) {
            EXPECT_GE(f.value, 0) << "an unreadable frame in entry " << f.index;
            const bool plays =
                std::find(c.played.begin(), c.played.end(), f.index) != c.played.end();
            if (!plays) {
                EXPECT_EQ(f.value, 0) << "not black, in entry " << f.index;
                blackIn.push_back(f.index);
            } else if (played.empty() || played.back() != f.index) {
                played.push_back(f.index);
            }
        }
        EXPECT_EQ(played, c.played);
        // Each unplayable entry the programme cut into, once, and reported. Before the first
        // entry that plays the programme may have no size yet (the worker may start before the
        // edits that follow): there a black picture may or may not come.
        std::vector<int> unplayable;
        for (int i = 0; i < static_cast<int>(c.clips.size()); ++i) {
            if (std::find(c.played.begin(), c.played.end(), i) == c.played.end()) {
                unplayable.push_back(i);
            }
        }
        std::vector<int> blackLater, unplayableLater;
        for (int i : blackIn) {
            if (i > c.played.front()) {
                blackLater.push_back(i);
            }
        }
        for (int i : unplayable) {
            if (i > c.played.front()) {
                unplayableLater.push_back(i);
            }
        }
        EXPECT_EQ(blackLater, unplayableLater);
        for (int i : unplayable) {
            const std::vector<EngineEvent> errors = e.rec.named("Error");
            EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                                    [i](const EngineEvent& r) { return r.value == i; }))
                << "entry " << i << " not reported";
        }
        ASSERT_TRUE(e.rec.waitUntil([&] { return e.player.GetPaused(); }, 2));
        EXPECT_EQ(e.player.GetCurrentIndex(), 0);
    }
}

TEST(Engine, RandomEditsWhilePlayingNeitherCrashNorHang) {
    const std::vector<std::string> files = {ClipPath("h264_aac.mp4"), ClipPath("other.mkv"),
                                            ClipPath("h264_60fps.mp4"), ClipPath("missing.mp4")};
    std::mt19937 rng(1234);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto real = [&](double lo, double hi) {
        return std::uniform_real_distribution<double>(lo, hi)(rng);
    };
    Engine e(/*dropLate=*/true);
    for (int i = 0; i < 3; ++i) {
        e.player.AppendVideo(files[i].c_str(), 0, 1.5);
    }
    for (int i = 0; i < 2000; ++i) {
        const int n = PlayerProbe::TimelineOf(e.player).Count();
        switch (pick(0, 13)) {
            case 0:
                e.player.AppendVideo(files[pick(0, 3)].c_str(), 0, real(0.2, 1.5));
                break;
            case 1:
                e.player.InsertVideo(pick(-1, n + 1), files[pick(0, 3)].c_str(), 0.5, 1.0);
                break;
            case 2:
                e.player.RemoveVideo(pick(-1, n));
                break;
            case 3:
                e.player.SwapVideo(pick(-1, n), pick(-1, n + 1));
                break;
            case 4:
                e.player.SplitVideo(pick(-1, n), real(0, 1.5));
                break;
            case 5:
                e.player.MergeVideo(pick(-1, n));
                break;
            case 6:
                e.player.GoVideoTime(pick(-1, n), real(-0.5, 2));
                break;
            case 7:
                e.player.SetTotalProgress(real(-1, 10));
                break;
            case 8:
                e.player.SetCurrentTime(real(0, 1.5));
                break;
            case 9:
                e.player.GoPrevFrame();
                break;
            case 10:
                e.player.GoNextFrame();
                break;
            case 11:
                e.player.Play();
                break;
            case 12:
                e.player.Pause();
                break;
            default:
                e.rec.pump(0.002);
                break;
        }
        if (i % 50 == 0) {
            platform::SleepAlertable(1);
        }
    }
    e.player.Play();
    e.rec.pump(0.3);
}

// Edits on real decoders: sources are shared per path and their entries counted; the playing
// entry is followed; removing it rewinds; out-of-range indices change nothing.
TEST(Engine, TimelineEditsOnRealDecoders) {
    Engine e;
    auto refs = [](MediaSource* s) { return s->entries.load(); };
    const std::string a = ClipPath("h264_aac.mp4");
    const std::string b = ClipPath("other.mkv");
    e.player.AppendVideo(a.c_str(), 0, 2);
    e.player.Pause();
    ASSERT_TRUE(
        e.rec.waitUntil([&] { return e.player.GetPaused() && e.rec.count("SeekTimeUpdate"); }, 5));
    e.player.AppendVideo(a.c_str(), 2, 3);
    e.player.AppendVideo(b.c_str(), 0, 1);
    Timeline t = PlayerProbe::TimelineOf(e.player);
    ASSERT_EQ(t.Count(), 3);
    EXPECT_EQ(t.Entries()[0].source, t.Entries()[1].source);  // probed once
    EXPECT_NE(t.Entries()[0].source, t.Entries()[2].source);
    MediaSource* da = t.Entries()[0].source;
    EXPECT_EQ(refs(da), 2);
    EXPECT_EQ(t.ClipStarts(), std::vector<double>({0, 2, 3}));

    // Out of range: nothing changes.
    EXPECT_FALSE(e.player.RemoveVideo(3));
    EXPECT_FALSE(e.player.RemoveVideo(-1));
    EXPECT_FALSE(e.player.InsertVideo(5, b.c_str(), 0, 1));
    e.player.SwapVideo(0, 7);
    e.player.SplitVideo(9, 1);
    e.player.MergeVideo(2);
    e.player.GoVideoTime(3, 0.5);
    EXPECT_EQ(PlayerProbe::TimelineOf(e.player).ClipStarts(), t.ClipStarts());
    EXPECT_EQ(refs(da), 2);

    // Split and merge of the playing entry: the same file, counts restored.
    e.player.SplitVideo(0, 1.0);
    EXPECT_EQ(refs(da), 3);
    EXPECT_EQ(PlayerProbe::TimelineOf(e.player).ClipStarts(), std::vector<double>({0, 1, 2, 3}));
    // The split's seek to the second half has been reported before the next edit's reports
    // are looked at.
    ASSERT_TRUE(e.rec.waitUntil(
        [&] {
            const auto seeks = e.rec.named("SeekTimeUpdate");
            return e.player.GetCurrentIndex() == 1 && !seeks.empty() && seeks.back().index == 1;
        },
        60));
    e.rec.clear();
    e.player.MergeVideo(0);
    EXPECT_EQ(refs(da), 2);
    EXPECT_EQ(e.player.GetCurrentIndex(), 0);
    EXPECT_EQ(PlayerProbe::TimelineOf(e.player).ClipStarts(), t.ClipStarts());
    // The merge seeks to the same place in the merged entry; a queued seek keeps its index,
    // so the next edit waits for it.
    ASSERT_TRUE(e.rec.waitUntil([&] { return e.rec.count("SeekTimeUpdate") > 0; }, 5));

    // Moving the playing entry to the end keeps it playing there, at the same file time.
    e.player.SwapVideo(0, 3);
    EXPECT_EQ(e.player.GetCurrentIndex(), 2);
    EXPECT_NEAR(e.player.GetProgrammeTime(), 2 + e.player.GetCurrentTime(), 1e-9);

    // Removing the playing entry rewinds to the start, paused, and reports audio time 0.
    e.rec.clear();
    EXPECT_TRUE(e.player.RemoveVideo(2));
    EXPECT_EQ(e.rec.count("AudioTime"), 1u);
    EXPECT_DOUBLE_EQ(e.player.GetProgrammeTime(), 0);
    ASSERT_TRUE(e.rec.waitUntil([&] { return e.rec.count("SeekTimeUpdate") > 0; }, 5));
    EXPECT_EQ(e.player.GetCurrentIndex(), 0);
    EXPECT_TRUE(e.player.GetPaused());
    EXPECT_EQ(refs(da), 1);

    // Removing everything empties the timeline; the files' decoders close.
    EXPECT_TRUE(e.player.RemoveVideo(0));
    EXPECT_TRUE(e.player.RemoveVideo(0));
    EXPECT_EQ(PlayerProbe::TimelineOf(e.player).Count(), 0);
    EXPECT_DOUBLE_EQ(e.player.GetDuration(), 0);
    EXPECT_EQ(e.player.GetCurrentIndex(), 0);
    ASSERT_TRUE(e.rec.waitUntil([&] { return PlayerProbe::OpenDecoders(e.player) == 0; }, 5));
    e.rec.clear();
    e.player.AppendVideo(a.c_str(), 0, 1);  // probed again, and plays again
    ASSERT_TRUE(e.rec.waitUntil([&] { return e.rec.count("SeekTimeUpdate") > 0; }, 5));
    EXPECT_EQ(PlayerProbe::OpenDecoders(e.player), 1);
    EXPECT_EQ(e.rec.count("LoadMetaData"), 0u);  // only the first video stream reports
}

// A file without sound is paced by the clock alone: it plays to its end at real time, and the
// programme then moves on or ends.
TEST(Engine, VideoOnlyEntriesPlayToTheirEnd) {
    struct Clip {
        const char* file;
        double start, end;
    };
    struct Case {
        const char* what;
        std::vector<Clip> clips;
        int first, last;  // frames of entry 0 handed on first and last
    };
    const Case cases[] = {
        {"whole", {{"video_only.mp4", 0, 2.0}}, 0, 49},
        {"cut", {{"video_only.mp4", 0.8, 2.0}}, 20, 49},
        {"then another", {{"video_only.mp4", 1.2, 2.0}, {"h264_aac.mp4", 0, 0.6}}, 30, 49},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::ManualClock clock;
        Engine e;
        double length = 0;
        for (const Clip& clip : c.clips) {
            e.player.AppendVideo(ClipPath(clip.file).c_str(), clip.start, clip.end);
            length += clip.end - clip.start;
        }
        const int64_t t0 = clock.Now();
        ASSERT_TRUE(PlayToEnd(e.rec, clock)) << e.rec.tail();
        const double elapsed = static_cast<double>(clock.Now() - t0) / 1e7;
        EXPECT_NEAR(elapsed, length, 0.4) << e.rec.tail(40);
        std::vector<EngineEvent> frames = e.rec.named("CacheFrame");
        frames.pop_back();  // the rewind
        std::vector<int> first;
        bool second = false;
        for (const EngineEvent& f : frames) {
            (f.index == 0 ? first.push_back(f.value) : void(second = true));
        }
        ASSERT_FALSE(first.empty());
        EXPECT_EQ(first.front(), c.first);
        EXPECT_EQ(first.back(), c.last) << ::testing::PrintToString(first);
        EXPECT_EQ(second, c.clips.size() > 1);
        ASSERT_TRUE(e.rec.waitUntil([&] { return e.player.GetPaused(); }, 2));
    }
}

// A report that cannot allocate costs that report only: the engine's threads go on, and the
// programme still plays to its end.
TEST(Engine, AllocationFailureInAReportIsSurvived) {
    struct Throwing : EngineRecorder {
        Throwing(Player& p, std::string which) : EngineRecorder(p), which(std::move(which)) {}
        void once(const char* name) {
            if (which == name && !thrown.exchange(true)) {
                throw std::bad_alloc();
            }
        }
        void OnSeekTimeUpdate(Player* p, bool seek) override {
            once("SeekTimeUpdate");  // worker
            EngineRecorder::OnSeekTimeUpdate(p, seek);
        }
        void OnTimeUpdate(Player* p) override {
            once("TimeUpdate");  // clock timer
            EngineRecorder::OnTimeUpdate(p);
        }
        void OnShowFrame() override {
            once("ShowFrame");  // creating thread, in a queued call
            EngineRecorder::OnShowFrame();
        }
        void OnCacheFrame(VelaAVFrameWrap frame) override {
            once("CacheFrame");  // clock tick on either thread, seek result on the worker
            EngineRecorder::OnCacheFrame(frame);
        }
        std::string which;
        std::atomic<bool> thrown{false};
    };
    for (const char* which : {"SeekTimeUpdate", "TimeUpdate", "ShowFrame", "CacheFrame"}) {
        SCOPED_TRACE(which);
        platform::ManualClock clock;
        Player player;
        Throwing rec(player, which);
        player.Init(&rec, false, false, false);
        player.AppendVideo(ClipPath("h264_aac.mp4").c_str(), 0, 0.6);
        player.AppendVideo(ClipPath("h264_aac.mp4").c_str(), 1.0, 1.6);
        EXPECT_TRUE(PlayToEnd(rec, clock)) << rec.tail();
        EXPECT_TRUE(rec.thrown);
        EXPECT_GT(rec.count("TimeUpdate"), 10u);
        player.Shutdown();
    }
}
