// The decoder used from several threads at once, as the engine uses it: the clock decodes
// video while the worker seeks, steps and reads, and two threads pull sound. Run under
// ThreadSanitizer; the frames delivered by seeks must stay exact meanwhile.

#include <sched.h>

#include <chrono>
#include <thread>

#include "decoder/DecoderTestSupport.h"
#include "decoder/DecoderThreads.h"
#include "platform/AddressSpace.h"
#include "support/AddressLimit.h"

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

// Under an address-space cap, frame threads are as many as the room left allows: fewer as it
// shrinks and for larger pictures, one at the least, and all of them without a cap.
TEST(ThreadsUnderCap, CountsFitTheAddressSpaceLeft) {
    if (!vela_test::AddressLimitWorks()) {
        GTEST_SKIP() << "the sanitizers' reservations leave no address-space cap to set";
    }
    const int status = vela_test::InChild([] {
        if (platform::AddressSpaceLeft() != SIZE_MAX || FitAddressSpace(16, 1920, 1080) != 16) {
            return 10;
        }
        struct Case {
            size_t headroomMb;
            int width, height;
            int least, most;
        };
        // 8-MB stacks (the default): a 1080p thread about 24 MB, a quarter of the room theirs.
        const Case cases[] = {
            {4, 1920, 1080, 1, 1},   {300, 1920, 1080, 2, 3}, {2000, 1920, 1080, 16, 16},
            {300, 3840, 2160, 1, 1}, {300, 64, 48, 5, 6},     {800, 0, 0, 7, 8},
        };
        if (!vela_test::SetThreadStackSize(8 << 20)) {
            return 11;
        }
        int code = 20;
        for (const Case& c : cases) {
            if (!vela_test::CapAddressSpace(c.headroomMb << 20)) {
                return 12;
            }
            const int n = FitAddressSpace(16, c.width, c.height);
            vela_test::CapAddressSpace(0);
            if (n < c.least || n > c.most) {
                std::fprintf(stderr, "headroom %zu MB, %dx%d: %d threads\n", c.headroomMb, c.width,
                             c.height, n);
                return code;
            }
            ++code;
        }
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A codec whose frame threads cannot all start (a forced count, stacks too large for the room
// left) is opened again on one thread: the file plays, every frame exact.
TEST(ThreadsUnderCap, CodecWhoseThreadsCannotStartOpensOnOneThread) {
    if (!vela_test::AddressLimitWorks()) {
        GTEST_SKIP() << "the sanitizers' reservations leave no address-space cap to set";
    }
#ifdef VELA_DECODER_UNDER_TSAN
    GTEST_SKIP() << "one thread under ThreadSanitizer";
#endif
    const std::vector<double> times = ClipFrameTimes("h264_aac.mp4");
    const int status = vela_test::InChild([&] {
        VideoDecodeThreadsOverride() = 8;
        if (!vela_test::SetThreadStackSize(64 << 20) || !vela_test::CapAddressSpace(160 << 20)) {
            return 10;
        }
        RecordingOwner owner;
        OpenedDecoder d(owner, ClipPath("h264_aac.mp4"));
        if (!d.opened) {
            std::fprintf(stderr, "open failed: %s\n", DecoderErrorText(d->Error()));
            return 11;
        }
        const Played played = PlayVideo(d.get(), owner, 30);
        if (played.numbers.size() != 30) {
            return 12;
        }
        for (int i = 0; i < 30; ++i) {
            if (played.numbers[i] != i || std::abs(played.times[i] - times[i]) > 1e-6) {
                return 13;
            }
        }
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
