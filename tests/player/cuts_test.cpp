// Programmes of many files and the cuts between entries: decoders follow the playhead, threads
// and files stay bounded, and frames at each cut belong to their entries.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "decoder/DecoderThreads.h"
#include "support/Clips.h"
#include "support/EngineRecorder.h"
#include "support/PlayerProbe.h"

namespace {

struct Engine {
    Engine() : rec(player) { player.Init(&rec, false, false, false); }
    ~Engine() { player.Shutdown(); }
    Player player;
    EngineRecorder rec;
};

int CountEntries(const char* dir) {
    DIR* d = opendir(dir);
    if (!d) {
        return -1;
    }
    int n = 0;
    while (readdir(d)) {
        ++n;
    }
    closedir(d);
    return n - 2;  // . and ..
}
int Threads() {
    return CountEntries("/proc/self/task");
}
int Fds() {
    return CountEntries("/proc/self/fd");
}

// kFiles tiny files of 0.2 s each (64x48, with sound), cut from one stream, made once per
// clips folder.
constexpr int kFiles = 1000;
std::string TinyFile(int i) {
    char name[64];
    std::snprintf(name, sizeof name, "/tiny/%04d.mp4", i);
    return ClipPath("") + name;
}
bool MakeTinyFiles() {
    if (std::FILE* f = std::fopen(TinyFile(kFiles - 1).c_str(), "rb")) {
        std::fclose(f);
        return true;
    }
    const std::string dir = ClipPath("") + "/tiny";
    const std::string tmp = dir + ".tmp";
    const std::string cmd =
        "rm -rf '" + tmp + "' && mkdir -p '" + tmp +
        "' && ffmpeg -hide_banner -loglevel error -nostdin -y"
        " -f lavfi -i color=c=gray:s=64x48:r=25:d=200"
        " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=200"
        " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -force_key_frames "
        "'expr:gte(t,n_forced*0.2)'"
        " -c:a aac -b:a 32k -f segment -segment_time 0.2 -reset_timestamps 1 '" +
        tmp + "/%04d.mp4' && rm -rf '" + dir + "' && mv '" + tmp + "' '" + dir + "'";
    return std::system(cmd.c_str()) == 0 && CountEntries(dir.c_str()) >= kFiles;
}

}  // namespace

// A thousand distinct files: appending probes only; playing across cuts and seeking into the
// programme keep a few decoders open; threads and open files stay bounded throughout.
TEST(Cuts, LongTimelineOfDistinctFilesKeepsThreadsAndFilesBounded) {
    ASSERT_TRUE(MakeTinyFiles());
    Engine e;
    e.player.Pause();
    const int threads0 = Threads();
    const int fds0 = Fds();
    // Each open decoder: its frame threads and a few of the library's; each holds one file.
    const int threadBound = threads0 + DecoderPool::kMaxOpen * (VideoDecodeThreads() + 2) + 6;
    const int fdBound = fds0 + DecoderPool::kMaxOpen + 6;
    int maxThreads = 0;
    int maxFds = 0;
    auto sample = [&] {
        maxThreads = std::max(maxThreads, Threads());
        maxFds = std::max(maxFds, Fds());
    };
    for (int i = 0; i < kFiles; ++i) {
        ASSERT_TRUE(e.player.AppendVideo(TinyFile(i).c_str(), 0, 0.2));
        if (i % 100 == 0) {
            sample();
        }
    }
    EXPECT_NEAR(e.player.GetDuration(), 200.0, 1e-6);
    EXPECT_LE(PlayerProbe::OpenDecoders(e.player), DecoderPool::kMaxOpen);

    // Seek into the middle, then play across ten cuts.
    e.player.SetTotalProgress(100.0);
    e.player.Play();
    ASSERT_TRUE(e.rec.waitUntil(
        [&] {
            sample();
            return e.player.GetCurrentIndex() >= 510;
        },
        60))
        << e.rec.tail();
    e.player.Pause();
    e.player.SetTotalProgress(20.1);
    ASSERT_TRUE(e.rec.waitUntil(
        [&] {
            sample();
            return e.player.GetCurrentIndex() == 100 && e.player.GetPaused();
        },
        10));
    sample();
    EXPECT_LE(maxThreads, threadBound);
    EXPECT_LE(maxFds, fdBound);
    EXPECT_LE(PlayerProbe::OpenDecoders(e.player), DecoderPool::kMaxOpen);
}

// Appending and removing distinct files over and over leaves no decoder, thread or file behind.
TEST(Cuts, AppendRemoveCyclesLeaveThreadsAndFilesFlat) {
    ASSERT_TRUE(MakeTinyFiles());
    Engine e;
    auto cycle = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            ASSERT_TRUE(e.player.AppendVideo(TinyFile(i).c_str(), 0, 0.2));
            // Let the decoder open (the first entry starts playing), then remove the entry.
            ASSERT_TRUE(
                e.rec.waitUntil([&] { return PlayerProbe::OpenDecoders(e.player) > 0; }, 10));
            ASSERT_TRUE(e.player.RemoveVideo(0));
        }
        ASSERT_TRUE(e.rec.waitUntil([&] { return PlayerProbe::OpenDecoders(e.player) == 0; }, 10));
    };
    cycle(0, 10);
    const int threads0 = Threads();
    const int fds0 = Fds();
    cycle(10, 90);
    EXPECT_LE(Threads(), threads0);
    EXPECT_LE(Fds(), fds0);
}
