// Frame-accurate seeking, stepping back and forward, and playing every frame to the end.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "decoder/DecoderTestSupport.h"
#include "decoder/StreamTime.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace {

struct SeekCase {
    const char* clip;
    double target;
};

// Exactly on a frame, between frames, 0, just before a key frame, on a key frame, the last
// frame, after the last frame, before a clip's first frame.
const SeekCase kSeeks[] = {
    {"h264_aac.mp4", 0.0},
    {"h264_aac.mp4", 0.4},
    {"h264_aac.mp4", 0.41},
    {"h264_aac.mp4", 0.95},
    {"h264_aac.mp4", 1.0},
    {"h264_aac.mp4", 2.5},
    {"h264_aac.mp4", 3.96},
    {"h264_aac.mp4", 3.97},
    {"h264_aac.mp4", 10.0},
    {"h264_1080p.mp4", 1.98},
    {"h264_1080p.mp4", 2.0},
    {"h264_1080p.mp4", 3.1},
    {"h264_60fps.mp4", 1.0 / 60.0},
    {"h264_60fps.mp4", 1.99},
    {"other.mkv", 1.5},
    {"other.mkv", 0.0},
    {"mpeg4.avi", 1.23},
    {"start_offset.mp4", 0.0},
    {"start_offset.mp4", 0.5},
    {"start_offset.mp4", 1.0},
    {"start_offset.mp4", 2.5},
    {"start_offset.mp4", 2.96},
    {"start_offset.mp4", 3.0},
    {"video_only.mp4", 1.0},
};

TEST(Seek, DeliversTheFirstFrameAtOrAfterTheTarget) {
    for (const SeekCase& c : kSeeks) {
        SCOPED_TRACE(std::string(c.clip) + " @ " + std::to_string(c.target));
        const std::vector<double> times = ClipFrameTimes(c.clip);
        ASSERT_FALSE(times.empty());
        const int expected = FirstFrameAtOrAfter(times, c.target);
        RecordingOwner owner;
        OpenedDecoder d(owner, ClipPath(c.clip));
        const bool delivered = d->SeekAndDecode(c.target, c.target);
        const auto frames = owner.Frames();
        if (expected < 0) {
            EXPECT_FALSE(delivered);
            EXPECT_TRUE(frames.empty());
            EXPECT_GE(owner.endOfFile, 1);
            continue;
        }
        ASSERT_TRUE(delivered);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].number, expected);
        EXPECT_NEAR(frames[0].seconds, times[expected], 1e-6);
        // The history holds the frames from the key frame up to the delivered one.
        const std::vector<double> history = d.probe().History();
        ASSERT_FALSE(history.empty());
        EXPECT_EQ(history.back(), frames[0].seconds);
    }
}

TEST(Seek, MinimumBelowTargetDeliversTheFirstFrameAtOrAfterTheMinimum) {
    RecordingOwner owner;
    OpenedDecoder d(owner, ClipPath("h264_aac.mp4"));
    // Seeks to the key frame at 1 s, delivers the first frame from 1.1 s.
    ASSERT_TRUE(d->SeekAndDecode(1.5, 1.1));
    EXPECT_EQ(owner.Last().number, 28);
}

// The frame delivered by a seek and by every step after it, by number.
TEST(StepBack, DeliversTheFrameCountFramesEarlier) {
    struct Case {
        double seek;
        int count;
        int expected;
    };
    const Case cases[] = {
        {1.2, 0, 30},   // the last decoded frame again
        {1.2, 1, 29},   // inside the history
        {1.2, 3, 27},   //
        {1.0, 1, 24},   // the seek landed on a key frame: rebuilt from a second earlier
        {1.08, 5, 22},  // reaches past the start of the history: rebuilt
        {0.0, 1, 0},    // the first frame of the file stays the first frame
        {0.08, 7, 0},   //
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("seek " + std::to_string(c.seek) + " step " + std::to_string(c.count));
        RecordingOwner owner;
        OpenedDecoder d(owner, ClipPath("h264_aac.mp4"));
        ASSERT_TRUE(d->SeekAndDecode(c.seek, c.seek));
        d->RecyclePackets();
        ASSERT_TRUE(d->StepBack(c.count));
        EXPECT_EQ(owner.Last().number, c.expected);
        EXPECT_NEAR(owner.Last().seconds, c.expected * 0.04, 1e-9);
        // Playback goes on from the frame after it.
        VelaAVFrameWrap next;
        double t = 0;
        while (!d->DecodeVideoFrame(&t, &next)) {
            d->ReadPackets();
        }
        EXPECT_EQ(NumberOf(next), c.expected + 1);
    }
}

TEST(StepBack, AcrossTheTwoSecondKeyFrameOf1080p) {
    RecordingOwner owner;
    OpenedDecoder d(owner, ClipPath("h264_1080p.mp4"));
    ASSERT_TRUE(d->SeekAndDecode(2.0, 2.0));
    ASSERT_EQ(owner.Last().number, 50);
    ASSERT_TRUE(d->StepBack(1));
    EXPECT_EQ(owner.Last().number, 49);
    ASSERT_TRUE(d->StepBack(2));
    EXPECT_EQ(owner.Last().number, 47);
}

TEST(StepBack, FirstFrameOfAClipThatStartsLate) {
    // The rebuild finds nothing before the first frame: it is delivered again.
    RecordingOwner owner;
    OpenedDecoder d(owner, ClipPath("start_offset.mp4"));
    ASSERT_TRUE(d->SeekAndDecode(1.0, 1.0));
    ASSERT_EQ(owner.Last().number, 0);
    ASSERT_TRUE(d->StepBack(1));
    EXPECT_EQ(owner.Last().number, 0);
    EXPECT_NEAR(owner.Last().seconds, 1.0, 1e-9);
    EXPECT_EQ(owner.FrameCount(), 2u);
    // The decoder is left where the frame was: playing goes on with frame 1.
    bool direct = false;
    ASSERT_TRUE(d->DecodeNextFrame(&direct));
    EXPECT_EQ(owner.Last().number, 1);
}

TEST(StepBack, EmptyHistoryReadsNothing) {
    RecordingOwner owner;
    OpenedDecoder d(owner, ClipPath("h264_aac.mp4"));
    EXPECT_FALSE(d->StepBack(1));
    EXPECT_EQ(owner.FrameCount(), 0u);
    EXPECT_EQ(owner.videoPackets + owner.audioPackets + owner.endOfFile, 0);
}

TEST(StepBack, AfterPlayingSeeksBackToWherePlayingStarted) {
    RecordingOwner owner;
    OpenedDecoder d(owner, ClipPath("h264_aac.mp4"));
    ASSERT_TRUE(d->SeekAndDecode(0.0, 0.0));
    const Played played = PlayVideo(d.get(), owner, 60);
    ASSERT_EQ(played.numbers.back(), 60);
    d->RecyclePackets();
    ASSERT_TRUE(d->StepBack(1));
    EXPECT_EQ(owner.Last().number, 59);
}

TEST(DecodeNextFrame, EmptyQueueReadsDirectlyAndDropsAudio) {
    RecordingOwner owner;
    OpenedDecoder d(owner, ClipPath("h264_aac.mp4"));
    ASSERT_TRUE(d->SeekAndDecode(1.0, 1.0));
    d->RecyclePackets();
    bool direct = false;
    for (int expected = 26; expected <= 30; ++expected) {
        ASSERT_TRUE(d->DecodeNextFrame(&direct));
        EXPECT_EQ(owner.Last().number, expected);
    }
    EXPECT_TRUE(direct);
    // Nothing was queued: the audio it passed over is gone, not waiting in the queue.
    EXPECT_EQ(d.probe().AudioQueued(), 0u);
    EXPECT_EQ(owner.audioPackets, 0);
    const int allocated = d.probe().Allocated();
    EXPECT_EQ(static_cast<int>(d.probe().Pooled()) + 1, allocated);
}

TEST(DecodeNextFrame, TakesQueuedPacketsFirst) {
    RecordingOwner owner;
    OpenedDecoder d(owner, ClipPath("h264_aac.mp4"));
    ASSERT_TRUE(d->SeekAndDecode(0.0, 0.0));
    d->ReadPackets();
    ASSERT_GT(d.probe().VideoQueued(), 0u);
    bool direct = false;
    ASSERT_TRUE(d->DecodeNextFrame(&direct));
    EXPECT_EQ(owner.Last().number, 1);
    EXPECT_FALSE(direct);
}

TEST(DecodeNextFrame, ReachesTheLastFrameThenStops) {
    RecordingOwner owner;
    OpenedDecoder d(owner, ClipPath("h264_aac.mp4"));
    ASSERT_TRUE(d->SeekAndDecode(3.8, 3.8));
    ASSERT_EQ(owner.Last().number, 95);
    bool direct = false;
    for (int expected = 96; expected <= 99; ++expected) {
        ASSERT_TRUE(d->DecodeNextFrame(&direct));
        EXPECT_EQ(owner.Last().number, expected);
    }
    EXPECT_FALSE(d->DecodeNextFrame(&direct));
    EXPECT_EQ(owner.FrameCount(), 5u);
}

// Playing from a seek to the end delivers every frame once, in order, with ffprobe's times,
// including the frames the codec holds back at the end of the file.
TEST(Play, EveryFrameToTheEnd) {
    for (const char* clip : {"h264_aac.mp4", "other.mkv", "h264_60fps.mp4", "mpeg4.avi",
                             "video_only.mp4", "start_offset.mp4", "pcm.mov"}) {
        SCOPED_TRACE(clip);
        const std::vector<double> times = ClipFrameTimes(clip);
        RecordingOwner owner;
        OpenedDecoder d(owner, ClipPath(clip));
        ASSERT_TRUE(d->SeekAndDecode(0.0, 0.0));
        ASSERT_EQ(owner.Last().number, 0);
        const Played played = PlayVideo(d.get(), owner);
        ASSERT_EQ(played.numbers.size() + 1, times.size());
        for (size_t i = 0; i < played.numbers.size(); ++i) {
            ASSERT_EQ(played.numbers[i], static_cast<int>(i + 1));
            ASSERT_NEAR(played.times[i], times[i + 1], 1e-6);
        }
        EXPECT_GE(owner.endOfFile, 1);
    }
}

}  // namespace

namespace {

// Every frame of a clip as FFmpeg decodes it straight through on one thread, by time.
std::map<double, VelaAVFrameWrap> StraightDecode(const std::string& clip) {
    std::map<double, VelaAVFrameWrap> frames;
    AVFormatContext* demuxer = nullptr;
    if (avformat_open_input(&demuxer, ClipPath(clip).c_str(), nullptr, nullptr) != 0) {
        return frames;
    }
    const AVCodec* decoder = nullptr;
    const int stream = av_find_best_stream(demuxer, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
    AVCodecContext* codec = stream >= 0 ? avcodec_alloc_context3(decoder) : nullptr;
    AVPacket* packet = av_packet_alloc();
    AVDictionary* options = nullptr;
    av_dict_set(&options, "threads", "1", 0);
    if (codec && avcodec_parameters_to_context(codec, demuxer->streams[stream]->codecpar) >= 0 &&
        avcodec_open2(codec, decoder, &options) == 0) {
        const AVRational base = demuxer->streams[stream]->time_base;
        bool more = true;
        while (more) {
            more = av_read_frame(demuxer, packet) >= 0;
            if (!more || packet->stream_index == stream) {
                avcodec_send_packet(codec, more ? packet : nullptr);
            }
            av_packet_unref(packet);
            VelaAVFrameWrap f(VelaAVFrameWrap::kBlankFrame);
            while (avcodec_receive_frame(codec, f.GetFrame()) == 0) {
                frames[ToSeconds(f.GetFrame()->best_effort_timestamp, base)] = f;
                f = VelaAVFrameWrap(VelaAVFrameWrap::kBlankFrame);
            }
        }
    }
    av_dict_free(&options);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&demuxer);
    return frames;
}

// Every plane of two decoded pictures holds the same bytes.
bool SamePicture(const AVFrame* a, const AVFrame* b) {
    if (!a || !b || a->format != b->format || a->width != b->width || a->height != b->height) {
        return false;
    }
    const auto* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(a->format));
    for (int plane = 0; plane < 4 && a->data[plane]; ++plane) {
        const int rows =
            plane == 1 || plane == 2 ? AV_CEIL_RSHIFT(a->height, desc->log2_chroma_h) : a->height;
        const int bytes =
            av_image_get_linesize(static_cast<AVPixelFormat>(a->format), a->width, plane);
        for (int r = 0; r < rows; ++r) {
            if (std::memcmp(a->data[plane] + r * a->linesize[plane],
                            b->data[plane] + r * b->linesize[plane], bytes) != 0) {
                return false;
            }
        }
    }
    return true;
}

class ExactSeek : public ::testing::TestWithParam<const char*> {};

}  // namespace

// A seek passes over the frames before its target without decoding the ones no other frame
// refers to: the target, the frames played on from it and a step back still have the very
// pixels a straight decode of the clip gives, on B-frames (x264's pyramid of referenced and
// unreferenced ones) as on a clip whose every frame is a reference. Targets fall on each kind
// of frame across the groups of pictures, the first and the last frame among them.
TEST_P(ExactSeek, FramesMatchAStraightDecode) {
    const std::map<double, VelaAVFrameWrap> straight = StraightDecode(GetParam());
    std::vector<double> times;
    for (const auto& kv : straight) {
        times.push_back(kv.first);
    }
    ASSERT_GT(times.size(), 40u);
    RecordingOwner owner;
    OpenedDecoder d(owner, ClipPath(GetParam()));
    auto expectFrame = [&](size_t i, const char* after) {
        const RecordingOwner::Frame got = owner.Last();
        EXPECT_EQ(got.seconds, times[i]) << after << " frame " << i;
        EXPECT_TRUE(SamePicture(got.frame.GetFrame(), straight.at(times[i]).GetFrame()))
            << after << " frame " << i;
    };
    std::vector<size_t> targets;
    for (size_t i = 1; i + 2 < times.size(); i += 5) {
        targets.push_back(i);
    }
    targets.push_back(0);
    targets.push_back(times.size() - 1);
    for (const size_t i : targets) {
        d->RecyclePackets();
        ASSERT_TRUE(d->SeekAndDecode(times[i], times[i])) << i;
        expectFrame(i, "seek to");
        if (i + 2 >= times.size()) {
            continue;
        }
        bool readDirectly = false;
        ASSERT_TRUE(d->DecodeNextFrame(&readDirectly));
        ASSERT_TRUE(d->DecodeNextFrame(&readDirectly));
        expectFrame(i + 2, "played on to");
        ASSERT_TRUE(d->StepBack(1));
        expectFrame(i + 1, "stepped back to");
    }
}

namespace {

// An owner that keeps the frames a seek passes on, as the engine's frame cache does.
class KeepingOwner : public RecordingOwner {
public:
    struct Passed {
        double seconds;
        double previous;  // NaN: not known
        VelaAVFrameWrap frame;
    };
    std::vector<Passed> passed;
    bool WantsPassedFrames() override { return true; }
    // The decoder may reuse the frame it passes: a reference of its buffers is kept.
    void OnFramePassed(double t, double previous, const VelaAVFrameWrap& f) override {
        VelaAVFrameWrap kept(VelaAVFrameWrap::kBlankFrame);
        ASSERT_GE(av_frame_ref(kept.GetFrame(), f.GetFrame()), 0);
        passed.push_back({t, previous, kept});
    }
};

}  // namespace

// A seek that stops at its target (its own codec drained once the packets it needs were sent)
// delivers the exact frame; every frame it passes on has a straight decode's pixels and, when
// it names the frame before it, names the right one; the two frames after the target are among
// them. Each target is sought from wherever the previous stopping seek left the decoder; every
// other one is then sought again without stopping and played on a frame, as the engine does
// before playing, so the playback codec has to be in order after the other one ran (or after
// the stopping seek ran on it, while the other was not open).
TEST_P(ExactSeek, StoppingAtTheTargetPassesExactFrames) {
    const std::map<double, VelaAVFrameWrap> straight = StraightDecode(GetParam());
    std::vector<double> times;
    for (const auto& kv : straight) {
        times.push_back(kv.first);
    }
    ASSERT_GT(times.size(), 40u);
    KeepingOwner owner;
    OpenedDecoder d(owner, ClipPath(GetParam()));
    auto expectFrame = [&](size_t i, const char* after) {
        EXPECT_EQ(owner.Last().seconds, times[i]) << after << " frame " << i;
        EXPECT_TRUE(SamePicture(owner.Last().frame.GetFrame(), straight.at(times[i]).GetFrame()))
            << after << " frame " << i;
    };
    for (size_t i = 0; i < times.size(); i += 3) {
        owner.passed.clear();
        d->RecyclePackets();
        // Every other one on the stopping seeks' own codec, opened ahead; the others on the
        // playback codec.
        const bool ownCodec = (i / 3) % 2 == 1;
        if (ownCodec) {
            d->PrepareSeekCodec();
        } else {
            d->ReleaseSeekCodec();
        }
        ASSERT_TRUE(d->SeekAndDecode(times[i], times[i], true)) << i;
        expectFrame(i, "stopping seek to");
        EXPECT_EQ(d.probe().SeekThreads() > 0, ownCodec) << i;
        std::vector<double> after;
        for (const KeepingOwner::Passed& p : owner.passed) {
            const auto at = std::find(times.begin(), times.end(), p.seconds);
            ASSERT_NE(at, times.end()) << p.seconds;
            EXPECT_TRUE(SamePicture(p.frame.GetFrame(), straight.at(p.seconds).GetFrame()))
                << "target " << i << ", passed " << p.seconds;
            if (!std::isnan(p.previous)) {
                ASSERT_NE(at, times.begin());
                EXPECT_EQ(p.previous, *(at - 1)) << "target " << i << ", passed " << p.seconds;
            }
            if (p.seconds > times[i]) {
                after.push_back(p.seconds);
            }
        }
        EXPECT_GE(after.size(), std::min<size_t>(2, times.size() - 1 - i)) << i;
        if (i % 2 == 0 && i + 1 < times.size()) {
            d->RecyclePackets();
            ASSERT_TRUE(d->SeekAndDecode(times[i], times[i])) << i;
            bool readDirectly = false;
            ASSERT_TRUE(d->DecodeNextFrame(&readDirectly)) << i;
            expectFrame(i + 1, "sought again and played on to");
            d->ReleaseSeekCodec();
            EXPECT_EQ(d.probe().SeekThreads(), 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Clips, ExactSeek, ::testing::Values("h264_aac.mp4", "h264_refs.mp4"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                             return std::string(i.param).substr(0, std::strlen(i.param) - 4);
                         });
