// Programmes of many files and the cuts between entries: decoders follow the playhead, threads
// and files stay bounded, and frames at each cut belong to their entries.
#include <dirent.h>
#include <unistd.h>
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

using Engine = RecordedEngine;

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
// What the open files are, for a failure's message.
std::string FdNames() {
    std::string names;
    DIR* d = opendir("/proc/self/fd");
    if (!d) {
        return names;
    }
    while (const dirent* e = readdir(d)) {
        char target[512] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        if (e->d_name[0] != '.' && readlink(link.c_str(), target, sizeof target - 1) > 0) {
            names += std::string(e->d_name) + " " + target + "\n";
        }
    }
    closedir(d);
    return names;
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
    // One of them at a time also holds the codec that paused seeks decode on, with its own
    // threads, until play has gone on for a while.
    const int threadBound =
        threads0 + DecoderPool::kMaxOpen * (VideoDecodeThreads() + 2) + SeekDecodeThreads() + 6;
    // The latest probes' demuxers wait for the worker's first open of their file.
    const int fdBound =
        fds0 + DecoderPool::kMaxOpen + static_cast<int>(DecoderPool::kProbedKept) + 6;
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
        ASSERT_TRUE(e.rec.waitUntil(
            [&] {
                return PlayerProbe::OpenDecoders(e.player) == 0 && PlayerProbe::Opened(e.player);
            },
            10));
    };
    cycle(0, 10);
    const int threads0 = Threads();
    const int fds0 = Fds();
    const std::string fdNames0 = FdNames();
    cycle(10, 90);
    EXPECT_LE(Threads(), threads0);
    EXPECT_LE(Fds(), fds0) << "before:\n" << fdNames0 << "after:\n" << FdNames();
}

namespace {

struct Entry {
    const char* file;
    double start, end;
};
// Mid-GOP in points in two files, then a file split in two halves (the split mid-GOP too).
const Entry kProgramme[] = {
    {"h264_aac.mp4", 0.5, 1.5},
    {"other.mkv", 1.3, 2.0},
    {"h264_aac.mp4", 2.1, 2.9},
    {"h264_aac.mp4", 2.9, 3.7},
};
constexpr int kEntries = 4;

// An entry's first frame (the first at or after its in point) and last (the last before its
// out point), by number, from ffprobe's reading of the file.
int FirstFrame(const Entry& e) {
    const std::vector<double> t = ClipFrameTimes(e.file);
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] >= e.start - 1e-6) {
            return static_cast<int>(i);
        }
    }
    return -1;
}
int LastFrame(const Entry& e) {
    const std::vector<double> t = ClipFrameTimes(e.file);
    int last = -1;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] < e.end - 1e-6) {
            last = static_cast<int>(i);
        }
    }
    return last;
}

void Build(Engine& e) {
    for (const Entry& x : kProgramme) {
        ASSERT_TRUE(e.player.AppendVideo(ClipPath(x.file).c_str(), x.start, x.end));
    }
}

}  // namespace

// Played at real time: every entry's first and last frame reach the host, with the entry
// current, and nothing outside an entry's stretch is handed on while it plays.
TEST(Cuts, EveryEntrysFirstAndLastFrameReachTheHost) {
    Engine e;
    Build(e);
    ASSERT_TRUE(e.rec.waitUntil([&] { return e.rec.count("AudioTime") > 0; }, 30)) << e.rec.tail();
    // The frames handed on while each entry was current, in its first run (the rewind at the
    // end shows entry 0 again).
    std::vector<std::vector<int>> runs(kEntries);
    int lastIndex = -1;
    for (const EngineEvent& f : e.rec.named("CacheFrame")) {
        if (f.index != lastIndex && f.index >= 0 && f.index < kEntries && runs[f.index].empty()) {
            lastIndex = f.index;
        }
        if (f.index == lastIndex && f.index >= 0) {
            runs[f.index].push_back(f.value);
        } else {
            lastIndex = -2;
        }
    }
    for (int i = 0; i < kEntries; ++i) {
        const int first = FirstFrame(kProgramme[i]);
        const int last = LastFrame(kProgramme[i]);
        const std::vector<int>& shown = runs[i];
        SCOPED_TRACE("entry " + std::to_string(i) + ": " + ::testing::PrintToString(shown));
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.front(), first);
        EXPECT_EQ(shown.back(), last);
        for (size_t k = 1; k < shown.size(); ++k) {
            EXPECT_EQ(shown[k], shown[k - 1] + 1);  // every frame, none twice
        }
    }
}

// One step back from an entry's first frame shows the previous entry's last; one step forward
// from there shows the first again.
TEST(Cuts, StepsAcrossEachCutLandOnTheNeighbouringFrame) {
    Engine e;
    Build(e);
    e.player.Pause();
    ASSERT_TRUE(
        e.rec.waitUntil([&] { return e.player.GetPaused() && e.rec.count("SeekTimeUpdate"); }, 5));
    auto lastFrame = [&] {
        const std::vector<EngineEvent> f = e.rec.named("CacheFrame");
        return f.empty() ? EngineEvent() : f.back();
    };
    // The seek that ends a request has reported, with the frame it showed.
    auto seekDone = [&] {
        return e.rec.waitUntil(
            [&] {
                for (const EngineEvent& ev : e.rec.named("SeekTimeUpdate")) {
                    if (ev.value == 1) {
                        return e.rec.count("CacheFrame") > 0;
                    }
                }
                return false;
            },
            10);
    };
    for (int i = 1; i < kEntries; ++i) {
        SCOPED_TRACE("cut before entry " + std::to_string(i));
        e.rec.clear();
        e.player.GoVideoTime(i, kProgramme[i].start);
        ASSERT_TRUE(seekDone()) << e.rec.tail();
        EXPECT_EQ(lastFrame().value, FirstFrame(kProgramme[i]));
        EXPECT_EQ(lastFrame().index, i);

        // The step's own batch finds the frame outside the entry; the seek into the
        // neighbouring entry shows the one frame the host sees.
        e.rec.clear();
        e.player.GoPrevFrame();
        ASSERT_TRUE(seekDone()) << e.rec.tail();
        EXPECT_EQ(e.rec.count("CacheFrame"), 1u) << e.rec.tail();
        EXPECT_EQ(lastFrame().value, LastFrame(kProgramme[i - 1])) << e.rec.tail();
        EXPECT_EQ(lastFrame().index, i - 1);

        e.rec.clear();
        e.player.GoNextFrame();
        ASSERT_TRUE(seekDone()) << e.rec.tail();
        EXPECT_EQ(e.rec.count("CacheFrame"), 1u) << e.rec.tail();
        EXPECT_EQ(lastFrame().value, FirstFrame(kProgramme[i])) << e.rec.tail();
        EXPECT_EQ(lastFrame().index, i);
    }
}

// An edit that changes the next entry after it was prepared: the cut goes to the new next
// entry, from its first frame, and the one after follows.
TEST(Cuts, AnEditOfTheNextEntryRedoesThePreroll) {
    Engine e;
    const Entry first{"h264_aac.mp4", 0.0, 1.0};
    const Entry later{"h264_aac.mp4", 2.5, 3.0};
    const Entry inserted{"other.mkv", 1.3, 1.6};
    ASSERT_TRUE(e.player.AppendVideo(ClipPath(first.file).c_str(), first.start, first.end));
    ASSERT_TRUE(e.player.AppendVideo(ClipPath(later.file).c_str(), later.start, later.end));
    ASSERT_TRUE(e.rec.waitUntil([&] { return PlayerProbe::PrerolledEntry(e.player) == 1; }, 10))
        << e.rec.tail();
    ASSERT_EQ(e.player.GetCurrentIndex(), 0);
    ASSERT_TRUE(
        e.player.InsertVideo(1, ClipPath(inserted.file).c_str(), inserted.start, inserted.end));
    ASSERT_TRUE(e.rec.waitUntil([&] { return e.rec.count("AudioTime") > 0; }, 20)) << e.rec.tail();
    std::vector<int> firstOf(3, -1);
    for (const EngineEvent& f : e.rec.named("CacheFrame")) {
        if (f.index >= 0 && f.index < 3 && firstOf[f.index] < 0) {
            firstOf[f.index] = f.value;
        }
    }
    EXPECT_EQ(firstOf[1], FirstFrame(inserted)) << e.rec.tail();
    EXPECT_EQ(firstOf[2], FirstFrame(later)) << e.rec.tail();
}
