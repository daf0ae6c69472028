// Packet reading: the stopping rule, recycling, the packet pool, the wanted flags.

#include "decoder/DecoderTestSupport.h"
#include "decoder/DecoderThreads.h"

namespace {

// Every packet the decoder made is in exactly one place.
void ExpectPacketsAccountedFor(OpenedDecoder& d) {
    ClipDecoderProbe p = d.probe();
    EXPECT_EQ(p.Allocated(), static_cast<int>(1 + p.VideoQueued() + p.AudioQueued() + p.Pooled()));
}

TEST(ReadPackets, StopsWhenBothSidesHaveEnough) {
    RecordingOwner owner;
    OpenedDecoder d(owner, ClipPath("h264_aac.mp4"));
    ASSERT_TRUE(d.opened);
    // Video is satisfied at once; audio after its fifth packet.
    owner.audioAnswer = [&] { return owner.audioPackets >= 5; };
    d->ReadPackets();
    EXPECT_EQ(owner.audioPackets, 5);
    EXPECT_EQ(d.probe().AudioQueued(), 5u);
    EXPECT_EQ(d.probe().VideoQueued(), static_cast<size_t>(owner.videoPackets.load()));
    EXPECT_FALSE(d.probe().VideoWanted());
    EXPECT_FALSE(d.probe().AudioWanted());
    ExpectPacketsAccountedFor(d);

    // Both sides satisfied: the next call returns after one packet that its side accepts.
    const int before = owner.videoPackets + owner.audioPackets;
    d->ReadPackets();
    EXPECT_EQ(owner.videoPackets + owner.audioPackets, before + 1);

    // A wanted side that the owner never declares satisfied keeps the reader going to the end.
    d->RecyclePackets();
    owner.videoAnswer = [] { return false; };
    d->ReadPackets();
    EXPECT_EQ(owner.endOfFile, 1);
    ExpectPacketsAccountedFor(d);
}

TEST(ReadPackets, RecycleEmptiesTheQueuesIntoThePool) {
    RecordingOwner owner;
    OpenedDecoder d(owner, ClipPath("h264_aac.mp4"));
    owner.videoAnswer = [&] { return owner.videoPackets >= 30; };
    d->ReadPackets();
    ASSERT_GE(d.probe().VideoQueued(), 30u);
    ASSERT_GT(d.probe().AudioQueued(), 0u);
    const int allocated = d.probe().Allocated();
    d->RecyclePackets();
    EXPECT_EQ(d.probe().VideoQueued(), 0u);
    EXPECT_EQ(d.probe().AudioQueued(), 0u);
    EXPECT_EQ(static_cast<int>(d.probe().Pooled()), allocated - 1);
    EXPECT_TRUE(d.probe().PoolEmptyShells());
    EXPECT_TRUE(d.probe().VideoWanted());
    EXPECT_TRUE(d.probe().AudioWanted());
    EXPECT_EQ(d.probe().Allocated(), allocated);
    // Reading again takes its shells from the pool.
    owner.videoPackets = 0;
    owner.videoAnswer = [&] { return owner.videoPackets >= 10; };
    d->ReadPackets();
    EXPECT_EQ(owner.videoPackets, 10);
    EXPECT_EQ(d.probe().Allocated(), allocated);
}

// Plays the file as the engine does (video through DecodeVideoFrame, audio through DecodeAudio
// whenever a packet is queued) and returns how many packets the decoder made.
int PlayBoth(OpenedDecoder& d, RecordingOwner& owner) {
    owner.audioAnswer = [&] {
        double t;
        int bytes;
        while (d->DecodeAudio(&t, &bytes)) {
        }
        return true;
    };
    owner.endOfFile = 0;
    EXPECT_TRUE(d->SeekAndDecode(0.0, 0.0));
    const Played played = PlayVideo(d.get(), owner);
    EXPECT_EQ(played.numbers.size(), 99u);
    ExpectPacketsAccountedFor(d);
    return d.probe().Allocated();
}

TEST(ReadPackets, SteadyReadingAllocatesNoPackets) {
    RecordingOwner owner;
    OpenedDecoder d(owner, ClipPath("h264_aac.mp4"));
    const int first = PlayBoth(d, owner);
    // The queues stay short: the codec's frame threads take a packet each before the first
    // picture comes out, and the sound read meanwhile is queued beside them.
    EXPECT_LT(first, 2 * VideoDecodeThreads() + 6);
    d->RecyclePackets();
    EXPECT_EQ(PlayBoth(d, owner), first);
    d->RecyclePackets();
    EXPECT_EQ(PlayBoth(d, owner), first);
}

TEST(DecodeVideoFrame, EmptyQueueRaisesTheWantedFlag) {
    RecordingOwner owner;
    OpenedDecoder d(owner, ClipPath("h264_aac.mp4"));
    d->ReadPackets();
    ASSERT_FALSE(d.probe().VideoWanted());
    // Feed the queued packets until the codec has no frame and the queue is empty.
    VelaAVFrameWrap frame;
    double t = -1;
    int produced = 0;
    while (d->DecodeVideoFrame(&t, &frame)) {
        ++produced;
    }
    EXPECT_TRUE(d.probe().VideoWanted());
    EXPECT_EQ(d.probe().VideoQueued(), 0u);
    // The caller's wrapper holds a blank frame.
    ASSERT_TRUE(frame.GetFrame());
    EXPECT_EQ(frame.GetFormat(), -1);
    EXPECT_EQ(frame.GetWidth(), 0);
}

TEST(DecodeVideoFrame, DeliversTheDecodedFrameWithoutACopy) {
    RecordingOwner owner;
    OpenedDecoder d(owner, ClipPath("h264_aac.mp4"));
    ASSERT_FALSE(d.probe().HasScaler());
    d->ReadPackets();
    VelaAVFrameWrap frame;
    double t = -1;
    while (!d->DecodeVideoFrame(&t, &frame)) {
        d->ReadPackets();
    }
    EXPECT_EQ(NumberOf(frame), 0);
    EXPECT_EQ(t, 0.0);
    // The codec's own buffers: reference counted, not a frame of the decoder's making.
    ASSERT_TRUE(frame.GetFrame()->buf[0]);
    EXPECT_EQ(frame.GetFrame()->best_effort_timestamp, 0);
}

}  // namespace
