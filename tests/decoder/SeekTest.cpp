// Frame-accurate seeking, stepping back and forward, and playing every frame to the end.

#include "decoder/DecoderTestSupport.h"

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
