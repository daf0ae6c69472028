// Seeks and steps at the playhead with real decoders: back-steps across key frames, frames
// served from the cache against a fresh decode, superseded seeks, and the frame rate setting.
#include <gtest/gtest.h>

#include <cctype>
#include <iterator>
#include <cstring>
#include <limits>

#include "decoder/ClipDecoder.h"
#include "support/Clips.h"
#include "support/EngineRecorder.h"
#include "support/PlayerProbe.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace {

// Keeps every frame handed on beside its report.
class FrameRecorder : public EngineRecorder {
public:
    explicit FrameRecorder(Player& p) : EngineRecorder(p), shown(p) {}
    void OnCacheFrame(VelaAVFrameWrap frame) override {
        const double position = shown.GetCurrentTime();
        {
            std::lock_guard<std::mutex> lock(framesLock);
            frames.push_back(frame);
            positions.push_back(position);
        }
        EngineRecorder::OnCacheFrame(frame);
    }
    VelaAVFrameWrap Last() {
        std::lock_guard<std::mutex> lock(framesLock);
        return frames.empty() ? VelaAVFrameWrap() : frames.back();
    }
    // Every frame handed on, with the position the player gave while handing it on.
    std::vector<std::pair<VelaAVFrameWrap, double>> All() {
        std::lock_guard<std::mutex> lock(framesLock);
        std::vector<std::pair<VelaAVFrameWrap, double>> out;
        for (size_t i = 0; i < frames.size(); ++i) {
            out.emplace_back(frames[i], positions[i]);
        }
        return out;
    }

private:
    Player& shown;
    std::mutex framesLock;
    std::vector<VelaAVFrameWrap> frames;
    std::vector<double> positions;
};

struct Engine {
    explicit Engine(int cacheMegabytes = 512) : rec(player) {
        player.Init(&rec, false, false, false);
        player.SetFrameCacheLimit(cacheMegabytes);
    }
    ~Engine() { player.Shutdown(); }

    // Waits for the command batch after `batches` earlier ones; the last frame's number.
    int WaitForBatch(size_t batches) {
        if (!rec.waitUntil([&] { return rec.count("SeekTimeUpdate") > batches; }, 30)) {
            return -2;
        }
        const auto frames = rec.named("CacheFrame");
        return frames.empty() ? -1 : frames.back().value;
    }
    // Appends the clip paused, with its first frame shown.
    void Open(const std::string& clip) {
        player.AppendVideo(ClipPath(clip).c_str(), 0, 100);
        player.Pause();
        ASSERT_TRUE(rec.waitUntil(
            [&] { return player.GetPaused() && rec.count("SeekTimeUpdate") > 0; }, 10));
    }

    Player player;
    FrameRecorder rec;
};

// Decodes one frame exactly, as a seek does, on a decoder of its own (at the programme's
// size where it is given).
class ReferenceDecoder : public IDecoderCallback {
public:
    explicit ReferenceDecoder(const std::string& clip, int width = 0, int height = 0)
        : d(ClipDecoder::Create(this)) {
        d->Open(ClipPath(clip).c_str(), width, height, 48000, false, false);
    }
    ~ReferenceDecoder() override {
        d->Close();
        d->Release();
    }
    VelaAVFrameWrap At(double t) {
        frame = VelaAVFrameWrap();
        d->RecyclePackets();
        d->SeekAndDecode(t, t);
        return frame;
    }

    void OnVideoStreamOpened(int, int, int) override {}
    void OnAudioStreamOpened(int, int, int, int) override {}
    bool OnVideoPacketQueued() override { return true; }
    bool OnAudioPacketQueued() override { return true; }
    void OnVideoFrame(double, VelaAVFrameWrap f) override { frame = f; }
    void OnEndOfFile() override {}

private:
    ClipDecoder* d;
    VelaAVFrameWrap frame;
};

// Every plane, row by row, the same.
::testing::AssertionResult SamePixels(const VelaAVFrameWrap& a, const VelaAVFrameWrap& b) {
    const AVFrame* x = a.GetFrame();
    const AVFrame* y = b.GetFrame();
    if (!x || !y) {
        return ::testing::AssertionFailure() << "missing frame";
    }
    if (x->width != y->width || x->height != y->height || x->format != y->format) {
        return ::testing::AssertionFailure() << "size or format differ";
    }
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(x->format));
    for (int plane = 0; plane < 4 && x->data[plane]; ++plane) {
        const bool chroma = plane == 1 || plane == 2;
        const int rows = chroma ? AV_CEIL_RSHIFT(x->height, desc->log2_chroma_h) : x->height;
        const int bytes =
            av_image_get_linesize(static_cast<AVPixelFormat>(x->format), x->width, plane);
        for (int r = 0; r < rows; ++r) {
            if (std::memcmp(x->data[plane] + r * x->linesize[plane],
                            y->data[plane] + r * y->linesize[plane], bytes) != 0) {
                return ::testing::AssertionFailure() << "plane " << plane << " row " << r;
            }
        }
    }
    return ::testing::AssertionSuccess();
}

struct StepCase {
    const char* clip;
    int cacheMegabytes;
    int from;   // the frame sought first
    int steps;  // single steps back from there, crossing at least one key frame
};

std::string StepCaseName(const ::testing::TestParamInfo<StepCase>& info) {
    std::string name = info.param.clip;
    for (char& ch : name) {
        ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    }
    return name + (info.param.cacheMegabytes ? "_cached" : "_uncached");
}

class BackSteps : public ::testing::TestWithParam<StepCase> {};

}  // namespace

// Step by step back across key frames lands on every frame in turn, by number; with the cache
// each frame shown has the very pixels a fresh decode of it gives. Then forward steps retrace
// the way, and one step of three at once lands three frames back.
TEST_P(BackSteps, LandOnEachFrameAcrossKeyFrames) {
    const StepCase k = GetParam();
    const std::vector<double> times = ClipFrameTimes(k.clip);
    ASSERT_GT(times.size(), static_cast<size_t>(k.from));
    Engine e(k.cacheMegabytes);
    e.Open(k.clip);
    ReferenceDecoder reference(k.clip);
    size_t batches = e.rec.count("SeekTimeUpdate");

    e.player.GoVideoTime(0, times[k.from]);
    ASSERT_EQ(e.WaitForBatch(batches++), k.from) << e.rec.tail();
    auto check = [&](int expected) {
        const int shown = e.WaitForBatch(batches++);
        ASSERT_EQ(shown, expected) << e.rec.tail();
        if (k.cacheMegabytes) {
            EXPECT_TRUE(SamePixels(e.rec.Last(), reference.At(times[expected]))) << expected;
        }
    };
    int at = k.from;
    for (int i = 0; i < k.steps; ++i) {
        e.player.GoPrevFrame();
        check(--at);
    }
    for (int i = 0; i < 4; ++i) {
        e.player.GoNextFrame();
        check(++at);
    }
    // Three at once: one batch or more (the worker may take the first before the others
    // come), ending three frames back.
    e.player.GoPrevFrame();
    e.player.GoPrevFrame();
    e.player.GoPrevFrame();
    at -= 3;
    ASSERT_TRUE(e.rec.waitUntil(
        [&] {
            const auto frames = e.rec.named("CacheFrame");
            return !frames.empty() && frames.back().value == at;
        },
        30))
        << e.rec.tail();
    if (k.cacheMegabytes) {
        EXPECT_TRUE(SamePixels(e.rec.Last(), reference.At(times[at])));
    }
    if (k.cacheMegabytes) {
        EXPECT_GT(PlayerProbe::CacheOf(e.player).Frames(), k.steps / 2);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Clips, BackSteps,
    ::testing::Values(
        // 25 fps with B-frames, a key frame every second: across frame 25 and frame 50.
        StepCase{"h264_aac.mp4", 512, 55, 34}, StepCase{"h264_aac.mp4", 0, 55, 34},
        // Matroska (its index is the cues), 30 fps, x264's own key frame spacing.
        StepCase{"other.mkv", 512, 80, 60}, StepCase{"other.mkv", 0, 80, 60},
        // AVI with MPEG-4 part 2: key frames every 12 frames.
        StepCase{"mpeg4.avi", 512, 40, 30},
        // 1080p, a key frame every two seconds: across frame 50.
        StepCase{"h264_1080p.mp4", 512, 53, 6}),
    StepCaseName);

// A timeline of three files (the later two fitted to the first one's size): in each entry,
// steps back and forth and a seek again onto frames decoded before are served from the cache,
// each with that entry's own frame (by number) and the pixels a fresh decode of it gives; so
// they are after the entries move.
TEST(Transport, CacheHitsMatchDecodingInEveryEntry) {
    struct Entry {
        const char* clip;
        int target;  // a frame some way past a key frame
    };
    const Entry entries[] = {{"h264_aac.mp4", 30}, {"other.mkv", 20}, {"mpeg4.avi", 16}};
    Engine e;
    e.Open(entries[0].clip);
    for (size_t i = 1; i < std::size(entries); ++i) {
        ASSERT_TRUE(e.player.AppendVideo(ClipPath(entries[i].clip).c_str(), 0, 2));
    }
    size_t batches = e.rec.count("SeekTimeUpdate");
    for (int index = 0; index < static_cast<int>(std::size(entries)); ++index) {
        const Entry& k = entries[index];
        const std::vector<double> times = ClipFrameTimes(k.clip);
        // The entry is next: a seek into it takes the decoder prepared for it once the
        // pre-roll is done (one made meanwhile would keep other frames).
        if (index > 0) {
            ASSERT_TRUE(e.rec.waitUntil(
                [&] { return PlayerProbe::PrerolledEntry(e.player) == index; }, 10));
        }
        e.player.GoVideoTime(index, times[k.target]);
        ASSERT_EQ(e.WaitForBatch(batches++), k.target) << k.clip << e.rec.tail();
        const AVFrame* shown = e.rec.Last().GetFrame();
        ASSERT_NE(shown, nullptr);
        ReferenceDecoder reference(k.clip, shown->width, shown->height);
        const uint64_t hitsBefore = PlayerProbe::FramesFromCache(e.player);
        auto check = [&](int expected) {
            ASSERT_EQ(e.WaitForBatch(batches++), expected) << k.clip << e.rec.tail();
            EXPECT_TRUE(SamePixels(e.rec.Last(), reference.At(times[expected])))
                << k.clip << " frame " << expected;
        };
        for (const int offset : {-1, -2, -3}) {
            e.player.GoPrevFrame();
            check(k.target + offset);
        }
        for (const int offset : {-2, -1}) {
            e.player.GoNextFrame();
            check(k.target + offset);
        }
        e.player.GoVideoTime(index, times[k.target]);
        check(k.target);
        // The steps forward and the seek at least (a converted picture is kept once shown, or
        // once the paused player decoded its group; one at the output size as the seek passes
        // it).
        EXPECT_GE(PlayerProbe::FramesFromCache(e.player) - hitsBefore, index == 0 ? 6u : 3u)
            << k.clip;
    }
    // Moving the entries changes no frame: the first file, now last, is served from the cache
    // with its own frame.
    e.player.SwapVideo(0, 3);  // to the end
    // It is next now, and prepared after a seek before it.
    e.player.GoVideoTime(1, 0.2);
    ASSERT_TRUE(e.rec.waitUntil([&] { return PlayerProbe::PrerolledEntry(e.player) == 2; }, 10));
    const std::vector<double> times = ClipFrameTimes(entries[0].clip);
    const uint64_t hits = PlayerProbe::FramesFromCache(e.player);
    e.player.GoVideoTime(2, times[entries[0].target - 1]);
    ASSERT_TRUE(e.rec.waitUntil(
        [&] {
            const auto frames = e.rec.named("CacheFrame");
            return frames.back().index == 2 && frames.back().value == entries[0].target - 1;
        },
        10))
        << e.rec.tail();
    EXPECT_GT(PlayerProbe::FramesFromCache(e.player), hits);
    EXPECT_TRUE(SamePixels(e.rec.Last(),
                           ReferenceDecoder(entries[0].clip).At(times[entries[0].target - 1])));
}

// Reverse play over the 1080p clip with 2-second groups under a limit smaller than one group
// (about 32 of its frames): the cache's frames and the frames reverse play holds stay within
// the limit together, and every frame is shown once, newest first, down to the first (the
// frames the seek kept come from the cache, the rest are decoded group by group in parts).
// The frames shown stay in the cache for the steps that follow.
TEST(Transport, ReverseKeepsItsMemoryWithinTheCacheLimit) {
    constexpr int kLimitMegabytes = 100;
    constexpr int kFrom = 160;
    const std::vector<double> times = ClipFrameTimes("long_1080p.mp4");
    ASSERT_GT(times.size(), static_cast<size_t>(kFrom));
    Engine e(kLimitMegabytes);
    e.player.SetMaxFrameRate(0);  // every frame, so that each one can be checked
    e.Open("long_1080p.mp4");
    size_t batches = e.rec.count("SeekTimeUpdate");
    const size_t before = e.rec.count("CacheFrame");
    e.player.GoVideoTime(0, times[kFrom]);
    ASSERT_EQ(e.WaitForBatch(batches++), kFrom) << e.rec.tail();
    const size_t pauses = e.rec.count("Pause");
    e.player.SetPlaybackRate(-4);
    e.player.Play();
    // The programme's start ends reverse play, paused.
    ASSERT_TRUE(e.rec.waitUntil([&] { return e.rec.count("Pause") > pauses; }, 120))
        << e.rec.tail();
    const auto frames = e.rec.named("CacheFrame");
    std::vector<int> shown;
    for (size_t i = before; i < frames.size(); ++i) {
        if (shown.empty() || frames[i].value != shown.back()) {
            shown.push_back(frames[i].value);  // reverse play may show the seek's frame again
        }
    }
    std::vector<int> expected;
    for (int n = kFrom; n >= 0; --n) {
        expected.push_back(n);
    }
    EXPECT_EQ(shown, expected);
    const int64_t limit = int64_t{kLimitMegabytes} * 1024 * 1024;
    EXPECT_LE(PlayerProbe::CacheOf(e.player).PeakBytes(), limit);
    EXPECT_LE(static_cast<int64_t>(PlayerProbe::ReversePeakBytes(e.player)), limit);
    EXPECT_GT(PlayerProbe::FramesFromCache(e.player), 0u);
    // What reverse play showed is kept: steps forward from the start come from the cache.
    const uint64_t hits = PlayerProbe::FramesFromCache(e.player);
    batches = e.rec.count("SeekTimeUpdate");
    for (int n = 1; n <= 3; ++n) {
        e.player.GoNextFrame();
        ASSERT_EQ(e.WaitForBatch(batches++), n) << e.rec.tail();
    }
    EXPECT_EQ(PlayerProbe::FramesFromCache(e.player) - hits, 3u);
}

// Steps served from the cache leave the second entry's decoder elsewhere; a seek into the
// first entry and play, and the pre-roll prepares that decoder for the cut into the second.
// After the cut the entry plays on from its first frame: nothing seeks the decoder back to
// where the steps left it.
TEST(Transport, ACutIntoAnEntryLeftByCachedStepsPlaysFromItsStart) {
    Engine e;
    ASSERT_TRUE(e.player.AppendVideo(ClipPath("h264_aac.mp4").c_str(), 0, 1.2));
    ASSERT_TRUE(e.player.AppendVideo(ClipPath("other.mkv").c_str(), 0, 2));
    e.player.Pause();
    ASSERT_TRUE(
        e.rec.waitUntil([&] { return e.player.GetPaused() && e.rec.count("SeekTimeUpdate"); }, 10));
    // Prepared once already: the second entry's file has one decoder, which the seek takes.
    ASSERT_TRUE(e.rec.waitUntil([&] { return PlayerProbe::PrerolledEntry(e.player) == 1; }, 10));
    const std::vector<double> times = ClipFrameTimes("other.mkv");
    size_t batches = e.rec.count("SeekTimeUpdate");
    e.player.GoVideoTime(1, times[50]);
    ASSERT_EQ(e.WaitForBatch(batches++), 50) << e.rec.tail();
    // The paused player decodes the frames before the playhead (more than a second of them:
    // the steps that follow need no more).
    FrameCache& cache = PlayerProbe::CacheOf(e.player);
    const void* decoder = PlayerProbe::PlayingDecoder(e.player);
    ASSERT_TRUE(e.rec.waitUntil(
        [&] { return cache.Has(decoder, times[0]) && cache.Has(decoder, times[49]); }, 10));
    const uint64_t hits = PlayerProbe::FramesFromCache(e.player);
    e.player.GoPrevFrame();
    ASSERT_EQ(e.WaitForBatch(batches++), 49) << e.rec.tail();
    e.player.GoNextFrame();
    ASSERT_EQ(e.WaitForBatch(batches++), 50) << e.rec.tail();
    ASSERT_EQ(PlayerProbe::FramesFromCache(e.player) - hits, 2u);

    // Seek and play at once (as a host does): the seek's batch starts the clock.
    const size_t before = e.rec.count("CacheFrame");
    e.player.GoVideoTime(0, 0.6);
    e.player.Play();
    auto entryFrames = [&] {
        std::vector<int> out;
        const auto frames = e.rec.named("CacheFrame");
        for (size_t i = before; i < frames.size(); ++i) {
            if (frames[i].index == 1) {
                out.push_back(frames[i].value);
            }
        }
        return out;
    };
    ASSERT_TRUE(e.rec.waitUntil([&] { return entryFrames().size() >= 10; }, 30)) << e.rec.tail();
    e.player.Pause();
    std::vector<int> shown = entryFrames();
    shown.resize(10);
    EXPECT_EQ(shown, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9})) << e.rec.tail(40);
}

// Back at the first frame of the file a step back shows it again.
TEST(Transport, StepBackAtTheFirstFrameStaysThere) {
    Engine e;
    e.Open("h264_aac.mp4");
    size_t batches = e.rec.count("SeekTimeUpdate");
    e.player.GoNextFrame();
    ASSERT_EQ(e.WaitForBatch(batches++), 1);
    for (int i = 0; i < 3; ++i) {
        e.player.GoPrevFrame();
        ASSERT_EQ(e.WaitForBatch(batches++), 0) << i;
    }
}

// A step back from a key frame decodes the group before it and a few frames past the playhead:
// steps forward from there land on each frame in turn with a fresh decode's pixels, past the
// frames the fill kept and on from the decoder where the fill left it.
TEST(Transport, StepsForwardPastAStepBackAcrossAKeyFrame) {
    Engine e;
    e.Open("h264_aac.mp4");
    const std::vector<double> times = ClipFrameTimes("h264_aac.mp4");
    ReferenceDecoder reference("h264_aac.mp4");
    size_t batches = e.rec.count("SeekTimeUpdate");
    e.player.GoVideoTime(0, times[50]);  // a key frame
    ASSERT_EQ(e.WaitForBatch(batches++), 50);
    e.player.GoPrevFrame();
    ASSERT_EQ(e.WaitForBatch(batches++), 49) << e.rec.tail();
    for (int n = 50; n <= 55; ++n) {
        e.player.GoNextFrame();
        ASSERT_EQ(e.WaitForBatch(batches++), n) << e.rec.tail();
        EXPECT_TRUE(SamePixels(e.rec.Last(), reference.At(times[n]))) << n;
    }
}

// A paused seek stops at its frame and keeps the two after it: steps forward take those from
// the cache, then go on past them (from the decoder, sought again), and play from there hands on
// the next frame first; every frame stepped to has a fresh decode's pixels.
TEST(Transport, StepsAndPlayAfterAPausedSeekGoOnFromItsFrame) {
    Engine e;
    e.Open("h264_aac.mp4");
    const std::vector<double> times = ClipFrameTimes("h264_aac.mp4");
    ReferenceDecoder reference("h264_aac.mp4");
    size_t batches = e.rec.count("SeekTimeUpdate");
    e.player.GoVideoTime(0, times[40]);  // inside a group of pictures
    ASSERT_EQ(e.WaitForBatch(batches++), 40);
    const uint64_t fromCache = PlayerProbe::FramesFromCache(e.player);
    for (int n = 41; n <= 44; ++n) {
        e.player.GoNextFrame();
        ASSERT_EQ(e.WaitForBatch(batches++), n) << e.rec.tail();
        EXPECT_TRUE(SamePixels(e.rec.Last(), reference.At(times[n]))) << n;
    }
    EXPECT_GE(PlayerProbe::FramesFromCache(e.player) - fromCache, 2u);
    const size_t shown = e.rec.count("CacheFrame");
    e.player.Play();
    ASSERT_TRUE(e.rec.waitUntil([&] { return e.rec.count("CacheFrame") >= shown + 3; }, 30));
    e.player.Pause();
    const std::vector<EngineEvent> frames = e.rec.named("CacheFrame");
    EXPECT_EQ(frames[shown].value, 45) << e.rec.tail();
    for (size_t i = shown + 1; i < shown + 3; ++i) {
        EXPECT_GT(frames[i].value, frames[i - 1].value) << e.rec.tail();
    }
}

// While paused after a seek the group of pictures before the playhead is decoded once: a step
// back across the key frame then finds its frame kept.
TEST(Transport, PausedPlayerDecodesTheGroupBeforeThePlayhead) {
    Engine e;
    e.Open("h264_aac.mp4");
    const std::vector<double> times = ClipFrameTimes("h264_aac.mp4");
    size_t batches = e.rec.count("SeekTimeUpdate");
    e.player.GoVideoTime(0, times[50]);  // a key frame
    ASSERT_EQ(e.WaitForBatch(batches++), 50);
    FrameCache& cache = PlayerProbe::CacheOf(e.player);
    const void* decoder = PlayerProbe::PlayingDecoder(e.player);
    ASSERT_TRUE(e.rec.waitUntil(
        [&] {
            VelaAVFrameWrap f;
            return cache.Get(decoder, times[25], &f) && cache.Get(decoder, times[49], &f);
        },
        10));
    e.player.GoPrevFrame();
    ASSERT_EQ(e.WaitForBatch(batches++), 49);
}

// Playing forwards keeps only the last quarter second shown, so the cache does not grow with
// every frame played; steps back from where play was paused are served from it, and go on past
// it to a fresh decode's pixels.
TEST(Transport, PlayingKeepsTheLastQuarterSecondShown) {
    Engine e;
    e.Open("h264_aac.mp4");
    const std::vector<double> times = ClipFrameTimes("h264_aac.mp4");
    ReferenceDecoder reference("h264_aac.mp4");
    const size_t pauses = e.rec.count("Pause");
    e.player.Play();
    ASSERT_TRUE(e.rec.waitUntil(
        [&] {
            const auto frames = e.rec.named("CacheFrame");
            return !frames.empty() && frames.back().value >= 75;
        },
        30));
    e.player.Pause();
    ASSERT_TRUE(e.rec.waitUntil([&] { return e.rec.count("Pause") > pauses; }, 10));
    const int last = e.rec.named("CacheFrame").back().value;
    FrameCache& cache = PlayerProbe::CacheOf(e.player);
    const void* decoder = PlayerProbe::PlayingDecoder(e.player);
    EXPECT_TRUE(cache.Has(decoder, times[last - 6]));  // 0.24 s before the last frame shown
    EXPECT_FALSE(cache.Has(decoder, times[last - 7]));
    EXPECT_FALSE(cache.Has(decoder, times[10]));
    EXPECT_LE(cache.Frames(), 7);
    size_t batches = e.rec.count("SeekTimeUpdate");
    const uint64_t fromCache = PlayerProbe::FramesFromCache(e.player);
    for (int n = last - 1; n >= last - 10; --n) {
        e.player.GoPrevFrame();
        ASSERT_EQ(e.WaitForBatch(batches++), n) << e.rec.tail();
        if (n == last - 6) {
            // The frames kept while playing, each served from the cache.
            EXPECT_EQ(PlayerProbe::FramesFromCache(e.player) - fromCache, 6u);
        }
    }
    EXPECT_TRUE(SamePixels(e.rec.Last(), reference.At(times[last - 10])));
}

// Thirty seeks 10 ms apart on a 1080p clip that takes about 30 ms a frame to decode (groups of
// 50 frames), so that no seek ends before the next request. Alternating between its two groups
// of pictures, with the cache on and off, each seek has to start again from a key frame: the
// newest replaces the one in progress. Rising inside one group, a seek in progress goes on to
// the newer target. While seeks come faster than they decode, the nearest frame that can be met
// is shown on the way (the key frame of a target's group, or a frame decoded towards it). In
// every case the last target is shown last; every frame shown is a target, or lies in the group
// of a later target before it, in order; each is the exact picture of its time, and the
// position names it while it is handed on.
TEST(Transport, BurstOfSeeksShowsTheLastTarget) {
    struct Case {
        const char* what;
        int cacheMegabytes;
        int (*target)(int i);
    };
    auto alternating = [](int i) { return i % 2 ? 69 + i : 20 + i; };
    const Case cases[] = {
        {"alternating", 0, alternating},
        {"alternating, cache on", 512, alternating},
        {"rising", 512, [](int i) { return 52 + i; }},
    };
    constexpr int kGroup = 50;
    const std::vector<double> times = ClipFrameTimes("busy_1080p.mp4");
    ASSERT_GE(times.size(), 100u);
    ReferenceDecoder reference("busy_1080p.mp4");
    for (const Case& k : cases) {
        Engine e(k.cacheMegabytes);
        e.Open("busy_1080p.mp4");
        const size_t before = e.rec.All().size();
        std::vector<int> targets;
        for (int i = 0; i < 30; ++i) {
            targets.push_back(k.target(i));
            e.player.GoVideoTime(0, times[targets.back()]);
            platform::SleepAlertable(10);
        }
        ASSERT_TRUE(e.rec.waitUntil(
            [&] {
                const auto frames = e.rec.named("CacheFrame");
                return frames.size() > before && frames.back().value == targets.back();
            },
            30))
            << k.what << e.rec.tail();
        e.rec.pump(0.2);
        const auto all = e.rec.All();
        std::vector<int> shown;
        for (size_t i = before; i < all.size(); ++i) {
            shown.push_back(FrameNumberOf(all[i].first));
        }
        const std::string text = std::string(k.what) + " " + ::testing::PrintToString(shown);
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.back(), targets.back()) << text;
        EXPECT_LE(shown.size(), targets.size()) << text;
        size_t at = 0;  // the target each shown frame stands for, later than the one before
        for (size_t i = 0; i < shown.size(); ++i) {
            const int n = shown[i];
            while (at < targets.size() &&
                   !(n <= targets[at] && n / kGroup == targets[at] / kGroup)) {
                ++at;
            }
            EXPECT_LT(at, targets.size()) << n << " " << text;
            if (n == targets[at]) {
                ++at;
            }
            ASSERT_GE(n, 0) << text;
            EXPECT_DOUBLE_EQ(all[before + i].second, times[n]) << n << " " << text;
            EXPECT_TRUE(SamePixels(all[before + i].first, reference.At(times[n])))
                << n << " " << text;
        }
    }
}

// With no limit on the frame rate the 60 fps clip is handed on whole, frame by frame.
TEST(Transport, MaxFrameRateZeroShowsEveryFrame) {
    Engine e;
    e.player.SetMaxFrameRate(0);
    e.player.AppendVideo(ClipPath("h264_60fps.mp4").c_str(), 0, 0.5);
    ASSERT_TRUE(e.rec.waitUntil([&] { return e.rec.count("AudioTime") > 0; }, 10)) << e.rec.tail();
    e.rec.pump(0.3);
    std::vector<int> shown;
    for (const EngineEvent& ev : e.rec.named("CacheFrame")) {
        shown.push_back(ev.value);
    }
    ASSERT_FALSE(shown.empty());
    shown.pop_back();  // the rewind to the start
    // Every frame before the entry's end (the one at the end is cut away).
    ASSERT_EQ(shown.size(), 30u) << ::testing::PrintToString(shown);
    for (size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(shown[i], static_cast<int>(i));
    }
}

// Removing the last entry of a file lets that file's kept frames go; another file's stay.
TEST(Transport, RemovingAFilesLastEntryDropsItsFrames) {
    Engine e;
    e.Open("h264_aac.mp4");
    const void* first = PlayerProbe::PlayingDecoder(e.player);
    e.player.AppendVideo(ClipPath("other.mkv").c_str(), 0, 2);
    size_t batches = e.rec.count("SeekTimeUpdate");
    e.player.GoVideoTime(1, 1.0);
    e.WaitForBatch(batches++);
    const void* second = PlayerProbe::PlayingDecoder(e.player);
    ASSERT_NE(first, second);
    FrameCache& cache = PlayerProbe::CacheOf(e.player);
    const double shown = e.player.GetCurrentTime();
    ASSERT_TRUE(cache.Has(second, shown));
    ASSERT_TRUE(cache.Has(first, 0.0));
    // The worker closes the file's decoder once no entry names it.
    e.player.RemoveVideo(1);
    EXPECT_TRUE(e.rec.waitUntil([&] { return !cache.Has(second, shown); }, 10));
    EXPECT_TRUE(cache.Has(first, 0.0));
}
