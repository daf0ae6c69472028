// The decoder used from several threads at once, as the engine uses it: the clock decodes
// video while the worker seeks, steps and reads, and two threads pull sound. Run under
// ThreadSanitizer; the frames delivered by seeks must stay exact meanwhile.

#include <sched.h>

#include <chrono>
#include <thread>

#include "decoder/DecoderTestSupport.h"
#include "decoder/DecoderThreads.h"

namespace {

TEST(Threads, ClockWorkerAndAudioAtOnce) {
    const std::vector<double> times = ClipFrameTimes("h264_aac.mp4");
    RecordingOwner owner;
    OpenedDecoder d(owner, ClipPath("h264_aac.mp4"));
    ASSERT_TRUE(d.opened);
    const int bufferBytes = d->GetAudioBufferSize();
    std::atomic<bool> stop{false};
    std::atomic<int> clockFrames{0}, badFrames{0}, chunks{0}, badChunks{0};

    // As the engine's clock does from inside ReadPackets: decode a frame on the worker.
    std::atomic<int> queued{0};
    owner.videoAnswer = [&] {
        if (++queued % 4 == 0) {
            VelaAVFrameWrap frame;
            double t;
            if (d->DecodeVideoFrame(&t, &frame) && NumberOf(frame) < 0) {
                ++badFrames;
            }
        }
        return true;
    };
    owner.audioAnswer = [] { return true; };

    std::thread clock([&] {
        VelaAVFrameWrap frame;
        while (!stop) {
            double t = -1;
            if (d->DecodeVideoFrame(&t, &frame)) {
                ++clockFrames;
                const int n = NumberOf(frame);
                if (n < 0 || n >= static_cast<int>(times.size()) || std::abs(times[n] - t) > 1e-6) {
                    ++badFrames;
                }
            } else {
                std::this_thread::yield();
            }
        }
    });
    auto audio = [&] {
        while (!stop) {
            double t;
            int bytes = 0;
            if (d->DecodeAudio(&t, &bytes)) {
                ++chunks;
                if (bytes <= 0 || bytes > bufferBytes) {
                    ++badChunks;
                }
            } else {
                std::this_thread::yield();
            }
        }
    };
    std::thread audio1(audio), audio2(audio);

    for (int i = 0; i < 12; ++i) {
        const double target = times[(i * 37) % 95];
        d->RecyclePackets();
        ASSERT_TRUE(d->SeekAndDecode(target, target));
        EXPECT_EQ(owner.Last().number, FirstFrameAtOrAfter(times, target)) << target;
        for (int k = 0; k < 3; ++k) {
            d->ReadPackets();
        }
        d->RecyclePackets();
        if (d->StepBack(1)) {
            EXPECT_GE(owner.Last().number, 0);
        }
        bool direct = false;
        if (d->DecodeNextFrame(&direct)) {
            EXPECT_GE(owner.Last().number, 0);
        }
        d->ReadPackets();
    }
    // On a busy machine the other threads may not have had their turn yet: give them packets
    // until each has decoded something.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);  // a hang guard
    while ((clockFrames == 0 || chunks == 0) && std::chrono::steady_clock::now() < limit) {
        d->ReadPackets();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop = true;
    clock.join();
    audio1.join();
    audio2.join();
    EXPECT_EQ(badFrames, 0);
    EXPECT_EQ(badChunks, 0);
    EXPECT_GT(clockFrames, 0);
    EXPECT_GT(chunks, 0);
}

}  // namespace

// Frame threads follow the cores the process may run on, not the machine's: a process held to
// two cores (taskset, a container) decodes and seeks on two.
TEST(Threads, CountsFollowTheAffinityMask) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    if (CPU_COUNT(&saved) < 2) {
        GTEST_SKIP() << "fewer than two cores to choose from";
    }
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
        if (CPU_ISSET(cpu, &saved)) {
            CPU_SET(cpu, &two);
            ++taken;
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    const int cores = UsableCores();
    const int decode = VideoDecodeThreads();
    const int seek = SeekDecodeThreads();
    sched_setaffinity(0, sizeof saved, &saved);
    EXPECT_EQ(cores, 2);
#ifndef VELA_DECODER_UNDER_TSAN
    EXPECT_EQ(decode, 2);
    EXPECT_EQ(seek, 2);
#else
    (void)decode;
    (void)seek;
#endif
}
