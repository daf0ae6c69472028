// The audio device through SDL's disk driver (what was played lands in a file) and its dummy
// fall-back, and the feed's volume scaling.

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "output/AudioDevice.h"
#include "support/AddressLimit.h"

using namespace output;
using namespace std::chrono_literals;

namespace {

constexpr int kRate = 48000;
constexpr int kBytesPerSecond = kRate * 4;  // stereo 16-bit
// Waits for the device's hand-backs end long before this; it only keeps a fault from hanging.
constexpr std::chrono::seconds kHangGuard{30};

std::string TempPath(const std::string& tag) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/vela_audio_" + tag + "_" +
           std::to_string(getpid()) + ".raw";
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Every byte non-zero, so the disk driver's silence (zeros) can be told apart from the sound.
std::vector<uint8_t> Pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>(1 + (i * 7 + i / 977) % 251);
    }
    return v;
}

std::vector<uint8_t> WithoutZeros(const std::vector<uint8_t>& v) {
    std::vector<uint8_t> out;
    out.reserve(v.size());
    for (uint8_t b : v) {
        if (b) {
            out.push_back(b);
        }
    }
    return out;
}

// Longest run of zero bytes between the first and last non-zero byte.
size_t LongestInnerSilence(const std::vector<uint8_t>& v) {
    size_t first = 0, last = v.size();
    while (first < v.size() && !v[first]) {
        ++first;
    }
    while (last > first && !v[last - 1]) {
        --last;
    }
    size_t best = 0, run = 0;
    for (size_t i = first; i < last; ++i) {
        run = v[i] ? 0 : run + 1;
        best = std::max(best, run);
    }
    return best;
}

std::string ThreadName() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Records each done-callback: which buffer, on which thread.
struct DoneLog {
    std::mutex m;
    std::condition_variable cv;
    std::vector<uintptr_t> order;
    std::vector<std::string> threads;

    static void Callback(void* self, AudioBufferHeader* h) {
        auto* log = static_cast<DoneLog*>(self);
        std::lock_guard<std::mutex> g(log->m);
        log->order.push_back(h->user);
        log->threads.push_back(ThreadName());
        log->cv.notify_all();
    }
    size_t Count() {
        std::lock_guard<std::mutex> g(m);
        return order.size();
    }
    bool WaitFor(size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, timeout, [&] { return order.size() >= n; });
    }
};

class AudioDeviceTest : public ::testing::Test {
protected:
    void UseDisk(const std::string& tag) {
        file_ = TempPath(tag);
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", file_.c_str(), 1);
    }
    void TearDown() override {
        if (!file_.empty()) {
            std::remove(file_.c_str());
        }
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        unsetenv("SDL_DISKAUDIOFILE");
    }
    std::string file_;
};

void Submit(AudioDevice& dev, AudioBufferHeader& h, uint8_t* data, uint32_t len, uintptr_t user) {
    h.data = data;
    h.length = len;
    h.user = user;
    ASSERT_EQ(dev.Prepare(&h), AudioResult::Ok);
    ASSERT_EQ(dev.Write(&h), AudioResult::Ok);
}

}  // namespace

TEST(ScaleAudioChunk, VolumeAndMuteTable) {
    const int16_t in[] = {1001, -1001, 32767, -32768, 1, -1};
    const int bytes = sizeof in;
    struct Case {
        float volume;
        bool muted;
        int bytesPerSample;
        std::vector<int16_t> expect;
    } cases[] = {
        {0.5f, false, 2, {500, -500, 16383, -16384, 0, 0}},  // truncation toward zero
        {1.0f, false, 2, {1001, -1001, 32767, -32768, 1, -1}},
        {2.0f, false, 2, {1001, -1001, 32767, -32768, 1, -1}},  // no amplification
        {0.5f, false, 0, {1001, -1001, 32767, -32768, 1, -1}},  // no device: copied unscaled
        {0.0f, false, 2, {0, 0, 0, 0, 0, 0}},
        {-0.5f, false, 2, {0, 0, 0, 0, 0, 0}},
        {std::numeric_limits<float>::quiet_NaN(), false, 2, {0, 0, 0, 0, 0, 0}},
        {1.0f, true, 2, {0, 0, 0, 0, 0, 0}},
        {0.5f, true, 0, {0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "volume " << c.volume << " muted " << c.muted
                                        << " bytesPerSample " << c.bytesPerSample);
        int16_t out[8];
        std::fill(std::begin(out), std::end(out), int16_t(0x5a5a));
        ScaleAudioChunk(reinterpret_cast<uint8_t*>(out), reinterpret_cast<const uint8_t*>(in),
                        bytes, c.volume, c.muted, c.bytesPerSample);
        EXPECT_EQ(std::vector<int16_t>(out, out + 6), c.expect);
        EXPECT_EQ(out[6], 0x5a5a) << "wrote past the chunk";
    }
    // In place, as the feed may scale a chunk where it lies.
    int16_t inplace[] = {1001, -1001};
    ScaleAudioChunk(reinterpret_cast<uint8_t*>(inplace), reinterpret_cast<uint8_t*>(inplace), 4,
                    0.5f, false, 2);
    EXPECT_EQ(inplace[0], 500);
    EXPECT_EQ(inplace[1], -500);
}

TEST(AudioDeviceFormat, RejectsFormatsSdlCannotTake) {
    AudioDevice dev;
    DoneLog log;
    EXPECT_FALSE(dev.Open({2, kRate, 24}, &DoneLog::Callback, &log));
    EXPECT_FALSE(dev.Open({0, kRate, 16}, &DoneLog::Callback, &log));
    EXPECT_FALSE(dev.Open({2, 0, 16}, &DoneLog::Callback, &log));
    EXPECT_FALSE(dev.IsOpen());
    AudioBufferHeader h;
    EXPECT_EQ(dev.Prepare(&h), AudioResult::NotOpen);
    EXPECT_EQ(dev.Write(&h), AudioResult::NotOpen);
    dev.Reset();  // harmless while closed
    dev.Close();
}

// The engine's ring: four buffers, each refilled from the done-callback with the next piece of
// a long stream (unprepare, new length, prepare, write). The disk file must hold the stream
// byte for byte, in order, with no silence inside it, and every callback must come on the
// device's notification thread.
struct Ring {
    AudioDevice* dev = nullptr;
    std::vector<uint8_t> stream;
    size_t next = 0;
    uint32_t chunk = 0;
    std::vector<std::vector<uint8_t>> buffers;
    AudioBufferHeader headers[4];
    DoneLog log;
    std::mutex m;
    std::vector<AudioResult> refillResults;

    bool Fill(AudioBufferHeader& h) {
        if (next >= stream.size()) {
            return false;
        }
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(chunk, stream.size() - next));
        std::memcpy(buffers[h.user].data(), stream.data() + next, n);
        next += n;
        h.length = n;
        return true;
    }
    static void Done(void* self, AudioBufferHeader* h) {
        auto* r = static_cast<Ring*>(self);
        DoneLog::Callback(&r->log, h);
        std::lock_guard<std::mutex> g(r->m);
        if (r->Fill(*h)) {
            r->refillResults.push_back(r->dev->Unprepare(h));
            r->refillResults.push_back(r->dev->Prepare(h));
            r->refillResults.push_back(r->dev->Write(h));
        }
    }
};

TEST_F(AudioDeviceTest, DiskDriverPlaysRefilledBuffersInOrderByteExact) {
    UseDisk("order");
    AudioDevice dev;
    Ring ring;
    ring.dev = &dev;
    ring.chunk = 9600;                                 // 50 ms
    ring.stream = Pattern(kBytesPerSecond / 2 + 123);  // 0.5 s, the last piece short
    ring.buffers.assign(4, std::vector<uint8_t>(ring.chunk));
    ASSERT_TRUE(dev.Open({2, kRate, 16}, &Ring::Done, &ring));
    EXPECT_EQ(dev.DriverName(), "disk");
    dev.Pause();  // queue the whole ring before anything plays
    {
        std::lock_guard<std::mutex> g(ring.m);
        for (uintptr_t i = 0; i < 4; ++i) {
            ring.headers[i].data = ring.buffers[i].data();
            ring.headers[i].user = i;
            ASSERT_TRUE(ring.Fill(ring.headers[i]));
            ASSERT_EQ(dev.Prepare(&ring.headers[i]), AudioResult::Ok);
            ASSERT_EQ(dev.Write(&ring.headers[i]), AudioResult::Ok);
            EXPECT_EQ(dev.Write(&ring.headers[i]), AudioResult::StillPlaying);
            EXPECT_EQ(dev.Unprepare(&ring.headers[i]), AudioResult::StillPlaying);
        }
    }
    dev.Restart();
    const size_t pieces = (ring.stream.size() + ring.chunk - 1) / ring.chunk;
    ASSERT_TRUE(ring.log.WaitFor(pieces, kHangGuard));
    const uint64_t consumed = dev.GetPosition().bytesConsumed;
    dev.Close();

    EXPECT_EQ(consumed, ring.stream.size());
    std::vector<uintptr_t> expectOrder;
    for (size_t i = 0; i < pieces; ++i) {
        expectOrder.push_back(i % 4);
    }
    EXPECT_EQ(ring.log.order, expectOrder);
    for (const std::string& t : ring.log.threads) {
        EXPECT_EQ(t, "vela-audio-done");
    }
    for (AudioResult r : ring.refillResults) {
        EXPECT_EQ(r, AudioResult::Ok);
    }
    const std::vector<uint8_t> played = ReadFile(file_);
    EXPECT_EQ(WithoutZeros(played), ring.stream);
    EXPECT_EQ(LongestInnerSilence(played), 0u) << "a gap inside the sound";
}

TEST_F(AudioDeviceTest, PauseStopsConsumptionAndRestartResumes) {
    UseDisk("pause");
    AudioDevice dev;
    DoneLog log;
    std::vector<uint8_t> sound = Pattern(kBytesPerSecond * 3 / 5);  // 0.6 s in 6 buffers
    const uint32_t piece = static_cast<uint32_t>(sound.size() / 6);
    AudioBufferHeader h[6];
    ASSERT_TRUE(dev.Open({2, kRate, 16}, &DoneLog::Callback, &log));
    for (int i = 0; i < 6; ++i) {
        Submit(dev, h[i], sound.data() + i * piece, piece, static_cast<uintptr_t>(i));
    }
    ASSERT_TRUE(log.WaitFor(1, kHangGuard));
    dev.Pause();
    // A pull under way has finished when Pause returns; the buffers it used up come back.
    const uint64_t atPause = dev.GetPosition().bytesConsumed;
    ASSERT_TRUE(log.WaitFor(static_cast<size_t>(atPause / piece), kHangGuard));
    const size_t doneAtPause = log.Count();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(dev.GetPosition().bytesConsumed, atPause) << "consumed while paused";
    EXPECT_EQ(log.Count(), doneAtPause) << "a buffer came back while paused";
    EXPECT_LT(atPause, sound.size());
    dev.Restart();
    ASSERT_TRUE(log.WaitFor(6, kHangGuard));
    dev.Close();

    const std::vector<uint8_t> played = ReadFile(file_);
    EXPECT_EQ(WithoutZeros(played), sound);
    // The pause is heard as silence inside the sound: at least most of its 300 ms.
    EXPECT_GE(LongestInnerSilence(played), static_cast<size_t>(kBytesPerSecond / 5));
}

TEST_F(AudioDeviceTest, ResetHandsEveryQueuedBufferBackBeforeReturning) {
    UseDisk("reset");
    AudioDevice dev;
    DoneLog log;
    std::vector<uint8_t> sound = Pattern(kBytesPerSecond * 2);  // 2 s in 4 buffers
    const uint32_t piece = static_cast<uint32_t>(sound.size() / 4);
    AudioBufferHeader h[4];
    ASSERT_TRUE(dev.Open({2, kRate, 16}, &DoneLog::Callback, &log));
    dev.Pause();
    for (int i = 0; i < 4; ++i) {
        Submit(dev, h[i], sound.data() + i * piece, piece, static_cast<uintptr_t>(i));
    }
    dev.Restart();
    // Some of the sound plays, then the reset.
    const auto limit = std::chrono::steady_clock::now() + kHangGuard;
    while (dev.GetPosition().bytesConsumed < static_cast<uint64_t>(kBytesPerSecond / 10) &&
           std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(1ms);
    }
    dev.Reset();
    // All four are back, in queue order, before Reset returned.
    EXPECT_EQ(log.order, (std::vector<uintptr_t>{0, 1, 2, 3}));
    for (const AudioBufferHeader& x : h) {
        EXPECT_EQ(x.flags.load() & (kAudioHeaderDone | kAudioHeaderInQueue), kAudioHeaderDone);
    }
    for (const std::string& t : log.threads) {
        EXPECT_EQ(t, "vela-audio-done");
    }
    EXPECT_EQ(dev.GetPosition().bytesConsumed, 0u) << "the position restarts at zero";
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(log.Count(), 4u);
    EXPECT_EQ(dev.GetPosition().bytesConsumed, 0u) << "played on after Reset";

    // A reset device is not paused: a new buffer plays at once.
    dev.Pause();
    dev.Reset();
    AudioBufferHeader again;
    Submit(dev, again, sound.data(), 4800, 9);
    EXPECT_TRUE(log.WaitFor(5, kHangGuard));
    dev.Close();

    // The file holds the start of the sound up to where Reset cut it, then the new buffer.
    const std::vector<uint8_t> played = WithoutZeros(ReadFile(file_));
    ASSERT_GT(played.size(), 4800u);
    const size_t cut = played.size() - 4800;
    EXPECT_LT(cut, sound.size() / 2) << "Reset did not stop the sound";
    EXPECT_TRUE(std::equal(played.begin(), played.begin() + cut, sound.begin()));
    EXPECT_TRUE(std::equal(played.begin() + cut, played.end(), sound.begin()));
}

// Reset called from inside a done-callback cannot wait for itself: its buffers follow.
TEST_F(AudioDeviceTest, ResetFromTheDoneCallbackDoesNotDeadlock) {
    UseDisk("reset_cb");
    struct Ctx {
        AudioDevice dev;
        DoneLog log;
        static void Done(void* self, AudioBufferHeader* h) {
            auto* c = static_cast<Ctx*>(self);
            DoneLog::Callback(&c->log, h);
            if (h->user == 0) {
                c->dev.Reset();
            }
        }
    } ctx;
    std::vector<uint8_t> sound = Pattern(kBytesPerSecond);
    AudioBufferHeader h[3];
    ASSERT_TRUE(ctx.dev.Open({2, kRate, 16}, &Ctx::Done, &ctx));
    Submit(ctx.dev, h[0], sound.data(), 960, 0);
    Submit(ctx.dev, h[1], sound.data(), kBytesPerSecond / 2, 1);
    Submit(ctx.dev, h[2], sound.data(), kBytesPerSecond / 2, 2);
    EXPECT_TRUE(ctx.log.WaitFor(3, kHangGuard));
    EXPECT_EQ(ctx.log.order, (std::vector<uintptr_t>{0, 1, 2}));
    ctx.dev.Close();
}

// Close with buffers still queued hands them back first; no callback runs after it.
TEST_F(AudioDeviceTest, CloseReturnsQueuedBuffers) {
    UseDisk("close");
    AudioDevice dev;
    DoneLog log;
    std::vector<uint8_t> sound = Pattern(kBytesPerSecond);
    AudioBufferHeader h[2];
    ASSERT_TRUE(dev.Open({2, kRate, 16}, &DoneLog::Callback, &log));
    Submit(dev, h[0], sound.data(), kBytesPerSecond / 2, 0);
    Submit(dev, h[1], sound.data(), kBytesPerSecond / 2, 1);
    dev.Close();
    EXPECT_EQ(log.Count(), 2u);
    EXPECT_FALSE(dev.IsOpen());
    EXPECT_EQ(dev.Write(&h[0]), AudioResult::NotOpen);
    // Reopens cleanly.
    ASSERT_TRUE(dev.Open({2, kRate, 16}, &DoneLog::Callback, &log));
    dev.Close();
}

// A requested driver that cannot open falls back to the dummy driver, which consumes at the
// real rate; once every device is closed the requested driver is tried again.
TEST_F(AudioDeviceTest, FallsBackToDummyWhenTheDriverCannotOpen) {
    struct Case {
        const char* driver;
        const char* file;
    } cases[] = {
        {"disk", "/nonexistent-dir/vela/out.raw"},  // the disk driver cannot open its file
        {"no-such-driver", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.driver);
        setenv("SDL_AUDIODRIVER", c.driver, 1);
        if (c.file) {
            setenv("SDL_DISKAUDIOFILE", c.file, 1);
        }
        AudioDevice dev;
        DoneLog log;
        std::vector<uint8_t> sound = Pattern(kBytesPerSecond / 4);  // 250 ms
        AudioBufferHeader h;
        ASSERT_TRUE(dev.Open({2, kRate, 16}, &DoneLog::Callback, &log));
        EXPECT_EQ(dev.DriverName(), "dummy");
        const auto start = std::chrono::steady_clock::now();
        Submit(dev, h, sound.data(), static_cast<uint32_t>(sound.size()), 0);
        ASSERT_TRUE(log.WaitFor(1, kHangGuard));
        // Paced, not swallowed at once: 250 ms of sound takes at least 200 ms.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
        dev.Close();
    }
    UseDisk("after_fallback");
    AudioDevice dev;
    DoneLog log;
    ASSERT_TRUE(dev.Open({2, kRate, 16}, &DoneLog::Callback, &log));
    EXPECT_EQ(dev.DriverName(), "disk");
    dev.Close();
}

// Several devices coexist: a second device whose disk file cannot open falls back to dummy,
// and its failed attempt must leave the first one's SDL audio running.
TEST_F(AudioDeviceTest, DevicesCoexist) {
    UseDisk("coexist");
    AudioDevice a, b;
    DoneLog logA, logB;
    std::vector<uint8_t> sound = Pattern(kBytesPerSecond / 5);
    AudioBufferHeader ha, hb;
    ASSERT_TRUE(a.Open({2, kRate, 16}, &DoneLog::Callback, &logA));
    setenv("SDL_DISKAUDIOFILE", "/nonexistent-dir/vela/out.raw", 1);
    ASSERT_TRUE(b.Open({1, 22050, 8}, &DoneLog::Callback, &logB));
    EXPECT_EQ(a.DriverName(), "disk");
    EXPECT_EQ(b.DriverName(), "dummy");
    Submit(a, ha, sound.data(), static_cast<uint32_t>(sound.size()), 0);
    Submit(b, hb, sound.data(), 4410, 1);
    EXPECT_TRUE(logA.WaitFor(1, kHangGuard));
    EXPECT_TRUE(logB.WaitFor(1, kHangGuard));
    a.Close();
    ASSERT_EQ(b.Unprepare(&hb), AudioResult::Ok);
    Submit(b, hb, sound.data(), 4410, 1);
    EXPECT_TRUE(logB.WaitFor(2, kHangGuard));
    b.Close();
    EXPECT_EQ(WithoutZeros(ReadFile(file_)), sound);
}

// The position query follows the consumption at the real rate.
TEST_F(AudioDeviceTest, PositionTracksConsumption) {
    UseDisk("position");
    AudioDevice dev;
    DoneLog log;
    std::vector<uint8_t> sound = Pattern(kBytesPerSecond);
    AudioBufferHeader h;
    ASSERT_TRUE(dev.Open({2, kRate, 16}, &DoneLog::Callback, &log));
    AudioPosition p = dev.GetPosition();
    EXPECT_EQ(p.bytesPerSecond, kBytesPerSecond);
    EXPECT_EQ(p.deviceBufferBytes, 960u * 4) << "20 ms device buffer";
    Submit(dev, h, sound.data(), static_cast<uint32_t>(sound.size()), 0);
    std::this_thread::sleep_for(300ms);
    p = dev.GetPosition();
    const int64_t now = p.lastPullTime + 10 * 10000;  // 10 ms after the last pull
    const uint64_t played = EstimatePlayedBytes(p, now);
    EXPECT_EQ(played, p.bytesBeforeLastPull + kBytesPerSecond / 100);
    EXPECT_LE(played, p.bytesConsumed);
    EXPECT_GT(p.bytesConsumed, static_cast<uint64_t>(kBytesPerSecond / 10));
    EXPECT_LT(p.bytesConsumed, static_cast<uint64_t>(kBytesPerSecond * 7 / 10));
    dev.Close();
}

// Without address space for its thread's stack the device does not open, and nothing is left
// half open: once there is room again it opens. Run in a child process with its address space
// capped (before, std::system_error left Open and ended the process).
TEST(AudioDeviceMemory, NoRoomForItsThreadFailsTheOpen) {
    if (!vela_test::AddressLimitWorks()) {
        GTEST_SKIP() << "the sanitizers' reservations leave no address-space cap to set";
    }
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    const int status = vela_test::InChild([] {
        AudioDevice dev;
        DoneLog log;
        if (!vela_test::SetThreadStackSize(64 << 20) || !vela_test::CapAddressSpace(2 << 20)) {
            return 10;
        }
        if (dev.Open({2, kRate, 16}, &DoneLog::Callback, &log)) {
            return 11;
        }
        vela_test::CapAddressSpace(0);
        if (!dev.Open({2, kRate, 16}, &DoneLog::Callback, &log)) {
            return 12;
        }
        dev.Close();
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
