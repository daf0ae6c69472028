// Frame timing and sound on clips from several encoders and muxers (tests/clips/make_timing.sh):
// which frames playback hands on, held against the frame times ffprobe lists for the same file,
// and what is heard (through SDL's disk driver), against FFmpeg's own decode.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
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

using Engine = RecordedEngine;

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

namespace {

// Notes each handed-on frame's size and whether all of it is black.
class PictureRecorder : public EngineRecorder {
public:
    using EngineRecorder::EngineRecorder;
    struct Picture {
        int index, width, height;
        bool black;
        double fileTime;
    };
    void OnFrameHandedOn(VelaAVFrameWrap frame, const FramePosition& at) override {
        const AVFrame* f = frame.GetFrame();
        Picture p{at.index, f ? f->width : 0, f ? f->height : 0, f != nullptr, at.fileTime};
        for (int y = 0; f && y < f->height; y += 7) {
            const uint8_t* row = f->data[0] + static_cast<size_t>(y) * f->linesize[0];
            for (int x = 0; x < f->width && p.black; x += 3) {
                p.black = f->format == AV_PIX_FMT_YUV420P ? row[x] <= 16 : row[4 * x] == 0;
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            pictures.push_back(p);
        }
        EngineRecorder::OnFrameHandedOn(std::move(frame), at);
    }
    std::vector<Picture> Pictures() {
        std::lock_guard<std::mutex> lock(mutex);
        return pictures;
    }

private:
    std::mutex mutex;
    std::vector<Picture> pictures;
};

}  // namespace

// Files of sound alone play as entries: black pictures of the programme's size, 25 a second,
// with the usual reports, and the programme goes on after them. Before any video stream has
// fixed the programme's size, they are 1280x720, and they fix none.
TEST(SoundAlone, PlaysWithBlackPicturesOfTheProgrammesSize) {
    const char* sounds[] = {"sound.wav", "sound.flac", "sound.opus", "sound.m4a"};
    for (bool soundFirst : {false, true}) {
        SCOPED_TRACE(soundFirst ? "sound first" : "video first");
        platform::ManualClock clock;
        Player player;
        PictureRecorder rec(player);
        player.Init(&rec, false, false, false);
        if (!soundFirst) {
            ASSERT_TRUE(player.AppendVideo(TimingClip("vfr25_50.mkv").c_str(), 0, 1));
        }
        for (const char* s : sounds) {
            ASSERT_TRUE(player.AppendVideo(TimingClip(s).c_str(), 0, 2));
        }
        player.GetVideoWidth();  // waits for the probes, which report first
        EXPECT_EQ(rec.count("Error"), 0u);
        EXPECT_EQ(rec.count("LoadMetaData"), soundFirst ? 0u : 1u);
        ASSERT_TRUE(rec.stepUntil(clock, [&] { return RewoundToStart(rec); })) << rec.tail();
        std::vector<PictureRecorder::Picture> shown = rec.Pictures();
        shown.pop_back();  // the rewind
        const int first = soundFirst ? 0 : 1;
        for (int entry = first; entry < first + 4; ++entry) {
            SCOPED_TRACE(sounds[entry - first]);
            int count = 0;
            double last = -1;
            for (const auto& p : shown) {
                if (p.index != entry) {
                    continue;
                }
                ++count;
                EXPECT_TRUE(p.black);
                EXPECT_EQ(p.width, soundFirst ? 1280 : 320);
                EXPECT_EQ(p.height, soundFirst ? 720 : 240);
                EXPECT_GT(p.fileTime, last);
                last = p.fileTime;
            }
            EXPECT_EQ(count, 50);  // 2 s at 25 a second
            EXPECT_GT(last, 1.9);
        }
        player.Shutdown();
    }
}

// A transport stream whose clock wraps past 2^33 in the middle plays from its first frame in
// its own clock's time (FFmpeg gives the times before the wrap as negative, here 95,443.7 s
// later), every frame in order with the times continuous across the wrap, and seeks on both
// sides of it land on their frames.
TEST(ClockWrap, TransportStreamPlaysWholeAndSeeksAcrossTheWrap) {
    const std::vector<double> ffprobe = FrameTimes("ts_wrap.ts");
    ASSERT_EQ(ffprobe.size(), 120u);
    const double wrap = 8589934592.0 / 90000.0;  // 2^33 ticks of 90 kHz
    ASSERT_LT(ffprobe.front(), 0);
    const double first = ffprobe.front() + wrap;
    platform::ManualClock clock;
    Engine e;
    ASSERT_TRUE(e.player.AppendVideo(TimingClip("ts_wrap.ts").c_str(), first, first + 4.8));
    const std::vector<int> shown = PlayedFrames(e, clock);
    ASSERT_EQ(shown.size(), 120u) << Join(shown);
    for (size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(shown[i], static_cast<int>(i)) << Join(shown);
    }
    // Each frame's report carries its time on the stream's clock.
    const std::vector<EngineEvent> frames = e.rec.named("CacheFrame");
    for (size_t i = 0; i < 120; ++i) {
        EXPECT_NEAR(frames[i].fileTime, ffprobe[i] + wrap, 1e-6) << i;
    }
    double last = first - 1;
    for (const EngineEvent& t : e.rec.named("TimeUpdate")) {
        if (t.fileTime > 0) {  // the rewind's report is programme time 0
            EXPECT_GE(t.fileTime, last);
            last = std::max(last, t.fileTime);
        }
    }
    for (int frame : {10, 55, 56, 100}) {
        SCOPED_TRACE(frame);
        e.rec.clear();
        e.player.GoVideoTime(0, ffprobe[frame] + wrap);
        ASSERT_TRUE(e.rec.waitUntil([&] { return e.rec.count("SeekTimeUpdate") > 0; }, 20));
        const std::vector<int> got = CachedNumbers(e.rec);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), frame);
        EXPECT_NEAR(e.player.GetCurrentTime(), ffprobe[frame] + wrap, 1e-6);
    }
}

namespace {

// What the engine played of a programme, through SDL's disk driver: stereo 16-bit at 48 kHz.
struct Played {
    double seconds = 0;          // from the first sample that sounds to the last
    double left = 0, right = 0;  // mean levels over that stretch, dBFS
};

// `then`, if given, is a second entry (its first second), cut to at the first one's end.
Played PlayThroughDisk(const std::string& clip, double start, double end,
                       const char* then = nullptr) {
    const char* dir = std::getenv("TMPDIR");
    const std::string file = std::string(dir && *dir ? dir : "/tmp") + "/vela_timing_" +
                             std::to_string(getpid()) + ".raw";
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
    {
        Engine e;
        EXPECT_TRUE(e.player.AppendVideo(TimingClip(clip).c_str(), start, end));
        if (then) {
            EXPECT_TRUE(e.player.AppendVideo(TimingClip(then).c_str(), 1, 2));
        }
        EXPECT_TRUE(e.rec.waitUntil([&] { return RewoundToStart(e.rec); }, 60)) << e.rec.tail();
    }
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    unsetenv("SDL_DISKAUDIOFILE");
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes(std::istreambuf_iterator<char>(in), {});
    std::remove(file.c_str());
    std::vector<int16_t> s(bytes.size() / 2);
    std::memcpy(s.data(), bytes.data(), s.size() * 2);
    size_t first = s.size(), last = 0;
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
        if (s[i] != 0 || s[i + 1] != 0) {
            first = std::min(first, i);
            last = i + 2;
        }
    }
    Played p;
    if (first >= last) {
        return p;
    }
    double l = 0, r = 0;
    for (size_t i = first; i < last; i += 2) {
        l += static_cast<double>(s[i]) * s[i];
        r += static_cast<double>(s[i + 1]) * s[i + 1];
    }
    const double frames = static_cast<double>(last - first) / 2;
    p.seconds = frames / 48000;
    p.left = 10 * std::log10(l / frames / (32768.0 * 32768.0));
    p.right = 10 * std::log10(r / frames / (32768.0 * 32768.0));
    return p;
}

double NumberIn(const std::string& file) {
    double v = NAN;
    std::ifstream(file) >> v;
    return v;
}

}  // namespace

// Listened to: each entry's sound is heard whole, to the entry's end or the sound's (the
// last buffer of a sound that ends before its entry's end too), at FFmpeg's level for the same
// stream within 0.1 dB; of several mono tracks the first two are left and right.
TEST(Sound, EntriesAreHeardWholeAtFfmpegsLevel) {
    const struct {
        const char* clip;
        double length;               // of the entry, from its first frame (or the file's start)
        bool pairedTracks;           // left and right are the first two tracks
        double tolerance = 0.15;     // of the length heard short of the whole, seconds
        const char* then = nullptr;  // an entry after it, without sound
    } cases[] = {
        {"long_sound.mp4", 5, false},
        {"long_sound.ts", 5, false},
        {"sound.wav", 3, false},
        {"sound.flac", 3, false},
        {"sound.opus", 3, false},
        {"sound.m4a", 2, false},
        {"four_mono.mxf", 2, true},
        // Its 1.5 s come 8 s in (about 75 ms more of it are lost).
        {"late_sound.ts", 9.5, false, 0.2},
        // mkvmerge's remux of the MP4 with a second sound track: its sound starts 21 ms before
        // the first picture, in laces of eight frames (0.17 s), whose first is not to be lost.
        {"long_sound_3.mkv", 5, false, 0.08},
        // Sound past the last picture, then a cut to an entry without sound: the sound still
        // queued on the device at the cut is heard to its end.
        {"long_sound.mp4", 5, false, 0.15, "vfr25_50.mkv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clip);
        const std::vector<double> times = FrameTimes(c.clip);
        const double start = times.empty() ? 0 : times.front();
        const std::string ref = TimingClip(c.clip);
        const double sound = NumberIn(ref + ".sound");
        ASSERT_GT(sound, 0);
        const Played p = PlayThroughDisk(c.clip, start, start + c.length, c.then);
        // The sound from the entry's start to its end, or to the sound's end. The end of the
        // programme resets the device, whose last pulls (a few tens of ms, more on a loaded
        // machine) may not have been heard by then.
        const double heard = std::min(c.length, sound);
        EXPECT_LE(p.seconds, heard + 0.05);
        EXPECT_GE(p.seconds, heard - c.tolerance);
        if (c.pairedTracks) {
            EXPECT_NEAR(p.left, NumberIn(ref + ".level0"), 0.1);
            EXPECT_NEAR(p.right, NumberIn(ref + ".level1"), 0.1);
        } else {
            EXPECT_NEAR(p.left, NumberIn(ref + ".level"), 0.1);
            EXPECT_NEAR(p.right, NumberIn(ref + ".level"), 0.1);
        }
        std::printf("%-18s %s %.3f s, %.2f / %.2f dBFS\n", c.clip, c.then ? c.then : "", p.seconds,
                    p.left, p.right);
    }
}

// The first frames of a 4K 60 fps HEVC clip (x265) are all shown at 60 a second with late
// frames dropped: the clock starts from the first frames decoded, not from before the decoder
// got going.
TEST(FirstFrames, CostlyClipShowsItsFirstFramesAtItsOwnRate) {
    const std::vector<double> times = FrameTimes("hevc_4k60.mkv");
    ASSERT_EQ(times.size(), 30u);
    Engine e(true);
    e.player.SetMaxFrameRate(0);
    ASSERT_TRUE(e.player.AppendVideo(TimingClip("hevc_4k60.mkv").c_str(), 0, 1));
    ASSERT_TRUE(e.rec.waitUntil([&] { return RewoundToStart(e.rec); }, 60)) << e.rec.tail();
    std::vector<int> shown = CachedNumbers(e.rec);
    shown.pop_back();  // the rewind
    ASSERT_GE(shown.size(), 10u) << Join(shown);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(shown[i], i) << Join(shown);
    }
}

// Sound that starts 8 s after the pictures, past what FFmpeg reads of the file for the
// streams' formats: it is found and heard (above), and its start does not move the clock,
// which follows the sound, past the pictures before it: every frame is shown.
TEST(LateSound, PicturesBeforeTheSoundAreAllShown) {
    const std::vector<double> times = FrameTimes("late_sound.ts");
    ASSERT_EQ(times.size(), 238u);
    platform::ManualClock clock;
    Engine e;
    ASSERT_TRUE(e.player.AppendVideo(TimingClip("late_sound.ts").c_str(), times.front(),
                                     times.front() + 9.52));
    const std::vector<int> shown = PlayedFrames(e, clock);
    ASSERT_EQ(shown.size(), times.size()) << Join(shown);
    for (size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(shown[i], static_cast<int>(i)) << Join(shown);
    }
}
