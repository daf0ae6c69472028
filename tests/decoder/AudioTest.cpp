// Audio: chunk sizes against the buffer size, stereo output, rates, sample counts, times.

#include <cmath>
#include <cstring>

#include "decoder/DecoderTestSupport.h"

namespace {

struct Sound {
    std::vector<int16_t> samples;  // interleaved left, right
    std::vector<int> chunkBytes;
    std::vector<double> times;
    std::vector<const uint8_t*> pointers;

    size_t Frames() const { return samples.size() / 2; }
};

// Decodes all the sound from the decoder's position to the end of the file, reading packets
// whenever the decoder has none.
Sound DecodeAll(OpenedDecoder& d, RecordingOwner& owner) {
    Sound s;
    int idle = 0;
    while (idle < 3) {
        double t = -1;
        int bytes = -1;
        const uint8_t* p = d->DecodeAudio(&t, &bytes);
        if (p) {
            s.chunkBytes.push_back(bytes);
            s.times.push_back(t);
            s.pointers.push_back(p);
            const size_t at = s.samples.size();
            s.samples.resize(at + bytes / 2);
            std::memcpy(s.samples.data() + at, p, bytes);
            idle = 0;
            continue;
        }
        if (owner.endOfFile > 0) {
            ++idle;
        }
        d->ReadPackets();
    }
    return s;
}

// The tone's frequency from the swings of one channel between clearly positive and clearly
// negative (so the quiet noise of a codec's priming counts for nothing), over the time it sounds.
double Frequency(const Sound& s, int rate, int channel) {
    int swings = 0;
    int sign = 0;
    size_t first = 0, last = 0;
    for (size_t i = 0; i < s.Frames(); ++i) {
        const int v = s.samples[2 * i + channel];
        const int now = v > 2000 ? 1 : v < -2000 ? -1 : 0;
        if (now != 0 && now != sign) {
            if (sign != 0) {
                ++swings;
                last = i;
            } else {
                first = i;
            }
            sign = now;
        }
    }
    return last > first ? swings / 2.0 / (static_cast<double>(last - first) / rate) : 0.0;
}

void ExpectWithinBuffer(const Sound& s, int bufferBytes) {
    ASSERT_FALSE(s.chunkBytes.empty());
    for (int bytes : s.chunkBytes) {
        ASSERT_GT(bytes, 0);
        ASSERT_LE(bytes, bufferBytes);
        ASSERT_EQ(bytes % 4, 0);
    }
}

// Each chunk starts where the one before it ended (Matroska stores whole milliseconds).
void ExpectContiguous(const Sound& s, int rate) {
    for (size_t i = 1; i < s.times.size(); ++i) {
        const double expected = s.times[i - 1] + s.chunkBytes[i - 1] / 4.0 / rate;
        ASSERT_NEAR(s.times[i], expected, 1e-3) << "chunk " << i;
    }
}

TEST(Audio, AacAtItsOwnRateGivesOneCodecFramePerChunk) {
    RecordingOwner owner;
    OpenedDecoder d(owner, ClipPath("h264_aac.mp4"));
    ASSERT_TRUE(d.opened);
    EXPECT_EQ(d->GetAudioBufferSize(), 4096);
    EXPECT_EQ(owner.bufferBytes, 4096);
    const Sound s = DecodeAll(d, owner);
    for (int bytes : s.chunkBytes) {
        ASSERT_EQ(bytes, 4096);
    }
    // The same buffer every time.
    for (const uint8_t* p : s.pointers) {
        ASSERT_EQ(p, s.pointers.front());
    }
    EXPECT_NEAR(s.times.front(), 0.0, 1e-9);
    ExpectContiguous(s, 48000);
    EXPECT_GE(s.Frames(), 4u * 48000);
    EXPECT_LT(s.Frames(), 4u * 48000 + 1024);
    EXPECT_NEAR(Frequency(s, 48000, 0), 440, 4);
    EXPECT_NEAR(Frequency(s, 48000, 1), 440, 4);
}

TEST(Audio, MonoComesOutAsTwoEqualChannels) {
    RecordingOwner owner;
    OpenedDecoder d(owner, ClipPath("mono.mp4"));
    ASSERT_TRUE(d.opened);
    EXPECT_EQ(owner.channels, 2);
    const Sound s = DecodeAll(d, owner);
    ASSERT_GT(s.Frames(), 48000u);
    int loud = 0;
    for (size_t i = 0; i < s.Frames(); ++i) {
        ASSERT_EQ(s.samples[2 * i], s.samples[2 * i + 1]) << "sample " << i;
        loud += std::abs(s.samples[2 * i]) > 1000;
    }
    EXPECT_GT(loud, static_cast<int>(s.Frames() / 2));
    EXPECT_NEAR(Frequency(s, 48000, 0), 440, 4);
}

// Output rates other than the file's, and a codec without a frame size: every chunk fits the
// buffer, and the sample count is the file's converted to the output rate (nothing the
// resampler holds is lost, nothing is added).
TEST(Audio, RatesAndPcmStayWithinTheBufferAndLoseNothing) {
    struct Case {
        const char* clip;
        int fileRate;
        int wanted;
        int frequency;
    };
    const Case cases[] = {
        {"pcm.mov", 48000, 0, 440},           // frame size 0
        {"pcm.mov", 48000, 96000, 440},       // upsampled
        {"other.mkv", 44100, 48000, 880},     // upsampled by a fraction
        {"h264_aac.mp4", 48000, 44100, 440},  // downsampled
        {"mpeg4.avi", 48000, 0, 440},         // MP3 frames of 1152
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.clip) + " to " + std::to_string(c.wanted));
        size_t ownFrames = 0;
        {
            RecordingOwner owner;
            OpenedDecoder d(owner, ClipPath(c.clip));
            ownFrames = DecodeAll(d, owner).Frames();
        }
        RecordingOwner owner;
        OpenedDecoder d(owner, ClipPath(c.clip), 0, 0, c.wanted);
        ASSERT_TRUE(d.opened);
        EXPECT_EQ(owner.sampleRate, c.fileRate);
        const int rate = c.wanted > 0 ? c.wanted : c.fileRate;
        const Sound s = DecodeAll(d, owner);
        ExpectWithinBuffer(s, d->GetAudioBufferSize());
        ExpectContiguous(s, rate);
        const double expected = static_cast<double>(ownFrames) * rate / c.fileRate;
        EXPECT_NEAR(static_cast<double>(s.Frames()), expected, 2.0);
        EXPECT_NEAR(Frequency(s, rate, 0), c.frequency, c.frequency * 0.01);
        if (std::string(c.clip) == "pcm.mov") {
            EXPECT_EQ(ownFrames, 2u * 48000);  // raw samples: exactly two seconds
        }
    }
}

TEST(Audio, EmptyQueueGivesNothingAndRaisesTheWantedFlag) {
    RecordingOwner owner;
    OpenedDecoder d(owner, ClipPath("h264_aac.mp4"));
    d->ReadPackets();
    ASSERT_FALSE(d.probe().AudioWanted());
    double t = -7;
    int bytes = -7;
    while (d->DecodeAudio(&t, &bytes)) {
    }
    EXPECT_TRUE(d.probe().AudioWanted());
    t = -7;
    bytes = -7;
    EXPECT_EQ(d->DecodeAudio(&t, &bytes), nullptr);
    EXPECT_EQ(t, -7);
    EXPECT_EQ(bytes, -7);
}

TEST(Audio, AfterASeekSoundStartsAtTheNewPosition) {
    for (int wanted : {0, 48000}) {
        SCOPED_TRACE(wanted);
        RecordingOwner owner;
        OpenedDecoder d(owner, ClipPath("other.mkv"), 0, 0, wanted);
        for (int i = 0; i < 20; ++i) {
            d->ReadPackets();
            double t;
            int bytes;
            while (d->DecodeAudio(&t, &bytes)) {
            }
        }
        d->RecyclePackets();
        ASSERT_TRUE(d->SeekAndDecode(2.0, 2.0));
        d->ReadPackets();
        double t = -1;
        int bytes = 0;
        ASSERT_TRUE(d->DecodeAudio(&t, &bytes));
        // The seek keeps the sound from the delivered frame on, although the codec's
        // reordering and frame threads read a few frames ahead: the first chunk is the audio
        // frame (1024 samples) that holds the new position, so the sound can start there.
        EXPECT_LE(t, 2.0 + 1e-6);
        EXPECT_GT(t, 2.0 - 1024.0 / 44100 - 1e-3);

        // The same for a step back (three frames from the frame after 2.0 s, 30 fps).
        while (d->DecodeAudio(&t, &bytes)) {
        }
        d->RecyclePackets();
        owner.ClearFrames();
        ASSERT_TRUE(d->StepBack(3));
        ASSERT_EQ(owner.FrameCount(), 1u);
        const double stepped = owner.Last().seconds;
        EXPECT_LT(stepped, 2.0);
        d->ReadPackets();
        ASSERT_TRUE(d->DecodeAudio(&t, &bytes));
        EXPECT_LE(t, stepped + 1e-6);
        EXPECT_GT(t, stepped - 1024.0 / 44100 - 1e-3);
    }
}

}  // namespace
