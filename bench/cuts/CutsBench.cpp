// Cuts and long timelines.
//
// 1. The gap at each cut of a few two-entry programmes played at real time, against one frame
//    interval: from the show of one entry's last frame to the show of the next entry's first
//    (OnShowFrame on the creating thread); the time between handing the two on (OnCacheFrame);
//    and the longest any frame stood around the cut.
// 2. A timeline of 1,000 distinct tiny files: AppendVideo time per entry, peak resident memory
//    and threads while it is built, played across ten cuts and sought into.
//
// Usage: cuts_bench [CLIPS_DIR] [TINY_DIR] [all|gaps|long]   (TINY_DIR is made with ffmpeg
// when missing; "long" alone gives the peak memory of the long timeline by itself)
#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "common/IPlayerCallback.h"
#include "platform/Platform.h"
#include "player/Player.h"

namespace {

using bench::CountEntries;
using bench::Idle;
using bench::Now;
using bench::WaitFor;

struct Event {
    bool show = false;
    int index = -1;
    double at = 0;
};

class Owner : public bench::QuietOwner {
public:
    explicit Owner(Player& p) : player(p) {}
    void OnAudioTime(double) override { ended = true; }
    void OnFrameHandedOn(VelaAVFrameWrap, const FramePosition& position) override {
        Add(false, position.index);
    }
    void OnShowFrame() override { Add(true, player.GetCurrentIndex()); }
    void Add(bool show, int index) {
        Event e{show, index, Now()};
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(e);
    }
    std::vector<Event> Events() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    Player& player;
    std::mutex mutex;
    std::vector<Event> events;
    std::atomic<bool> ended{false};
};

struct Clip {
    std::string file;
    double start, end;
};

void CutGap(const std::string& name, const Clip& a, const Clip& b, double interval, int runs) {
    std::vector<double> cacheGaps;
    std::vector<double> cutGaps;
    std::vector<double> showGaps;
    for (int r = 0; r < runs; ++r) {
        Player player;
        Owner owner(player);
        player.Init(&owner, false, false, true);
        player.AppendVideo(a.file.c_str(), a.start, a.end);
        player.AppendVideo(b.file.c_str(), b.start, b.end);
        WaitFor([&] { return owner.ended.load(); }, 30);
        Idle(0.2);
        player.Shutdown();
        const std::vector<Event> ev = owner.Events();
        double lastCache = -1, firstCache = -1;
        for (const Event& e : ev) {
            if (e.show) {
                continue;
            }
            if (e.index == 0 && firstCache < 0) {
                lastCache = e.at;
            } else if (e.index == 1 && firstCache < 0) {
                firstCache = e.at;
            }
        }
        if (lastCache < 0 || firstCache < 0) {
            std::printf("  %s run %d: no cut seen\n", name.c_str(), r);
            continue;
        }
        cacheGaps.push_back(firstCache - lastCache);
        // The show of the next entry's first frame is the first show after it was handed on;
        // the show before it is the previous entry's last frame. Also the longest time any
        // frame stood around the cut (the first frame of an in point between two frames stands
        // until the second frame's time).
        double firstShow = -1, lastShow = -1, prevShow = -1, worst = 0;
        for (const Event& e : ev) {
            if (!e.show) {
                continue;
            }
            if (e.at > firstCache && firstShow < 0) {
                firstShow = e.at;
                lastShow = prevShow;
            }
            if (e.at <= firstCache + 0.3 && prevShow >= lastCache - 0.1) {
                worst = std::max(worst, e.at - prevShow);
            }
            prevShow = e.at;
        }
        cutGaps.push_back(firstShow - lastShow);
        showGaps.push_back(worst);
    }
    auto median = [](std::vector<double> v) {
        if (v.empty()) {
            return -1.0;
        }
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    auto maxOf = [](const std::vector<double>& v) {
        return v.empty() ? -1.0 : *std::max_element(v.begin(), v.end());
    };
    std::printf(
        "%-34s interval %2.0f ms | last->first shown: median %5.1f max %5.1f ms (%.2f"
        " intervals) | handed on: median %5.1f ms | longest hold around the cut %5.1f"
        " ms\n",
        name.c_str(), interval * 1e3, median(cutGaps) * 1e3, maxOf(cutGaps) * 1e3,
        maxOf(cutGaps) / interval, median(cacheGaps) * 1e3, maxOf(showGaps) * 1e3);
}

std::string Tiny(const std::string& dir, int i) {
    char name[32];
    std::snprintf(name, sizeof name, "/%04d.mp4", i);
    return dir + name;
}

void LongTimeline(const std::string& dir) {
    if (CountEntries(dir) < 1000) {
        const std::string cmd =
            "mkdir -p '" + dir + "' && " + bench::kFfmpeg +
            "-f lavfi -i color=c=gray:s=64x48:r=25:d=200"
            " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=200"
            " -c:v libx264 -preset ultrafast -pix_fmt yuv420p"
            " -force_key_frames 'expr:gte(t,n_forced*0.2)' -c:a aac -b:a 32k -f segment"
            " -segment_time 0.2 -reset_timestamps 1 '" +
            dir + "/%04d.mp4'";
        if (!bench::Run(cmd)) {
            std::printf("could not make the tiny files\n");
            return;
        }
    }
    const long rss0 = bench::PeakResidentKb();
    const int threads0 = CountEntries("/proc/self/task");
    Player player;
    Owner owner(player);
    player.Init(&owner, false, false, true);
    player.Pause();
    std::vector<double> times;
    int maxThreads = 0;
    for (int i = 0; i < 1000; ++i) {
        const double t0 = Now();
        player.AppendVideo(Tiny(dir, i).c_str(), 0, 0.2);
        times.push_back(Now() - t0);
        if (i % 50 == 0) {
            maxThreads = std::max(maxThreads, CountEntries("/proc/self/task"));
        }
    }
    double total = 0;
    for (double t : times) {
        total += t;
    }
    std::sort(times.begin(), times.end());
    std::printf(
        "1000 distinct files: AppendVideo total %.0f ms, per entry median %.2f ms,"
        " p99 %.2f ms, max %.2f ms\n",
        total * 1e3, times[500] * 1e3, times[990] * 1e3, times.back() * 1e3);
    player.SetTotalProgress(100.0);
    player.Play();
    WaitFor(
        [&] {
            maxThreads = std::max(maxThreads, CountEntries("/proc/self/task"));
            return player.GetCurrentIndex() >= 510;
        },
        20);
    const int reached = player.GetCurrentIndex();
    player.SetTotalProgress(20.1);
    WaitFor(
        [&] {
            maxThreads = std::max(maxThreads, CountEntries("/proc/self/task"));
            return false;
        },
        1.0);
    std::printf(
        "  played from entry 500 to %d (ten cuts in 2 s of programme), sought to entry"
        " %d\n",
        reached, player.GetCurrentIndex());
    std::printf(
        "  peak RSS %ld MB (process before the player %ld MB); threads at most %d (%d"
        " before the player); fds now %d\n",
        bench::PeakResidentKb() / 1024, rss0 / 1024, maxThreads, threads0,
        CountEntries("/proc/self/fd"));
    player.Shutdown();
}

// mpv side by side, when it is installed: the same timeline as an EDL, played from the same
// place for two seconds without output; its peak RSS from the children's resource usage.
void MpvLongTimeline(const std::string& dir) {
    if (std::system("command -v mpv > /dev/null 2>&1") != 0) {
        std::printf("  mpv: not installed\n");
        return;
    }
    const std::string edl = dir + ".edl";
    {
        std::ofstream out(edl);
        out << "# mpv EDL v0\n";
        for (int i = 0; i < 1000; ++i) {
            out << Tiny(dir, i) << ",0,0.2\n";
        }
    }
    const std::string cmd =
        "mpv --no-config --really-quiet --vo=null --ao=null --start=100"
        " --end=102 '" +
        edl + "' > /dev/null 2>&1";
    const double t0 = Now();
    const int r = std::system(cmd.c_str());
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    std::printf("  mpv with the same timeline as an EDL (exit %d, %.1f s): peak RSS %ld MB\n", r,
                Now() - t0, usage.ru_maxrss / 1024);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string clips = argc > 1 ? argv[1] : VELA_DEFAULT_CLIPS;
    const std::string tiny = argc > 2 ? argv[2] : "/tmp/vela_cuts_tiny";
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    const std::string hd = clips + "/h264_1080p.mp4";
    const std::string sd = clips + "/h264_aac.mp4";
    const std::string mode = argc > 3 ? argv[3] : "all";
    const int runs = 5;
    if (mode == "long") {
        LongTimeline(tiny);
        MpvLongTimeline(tiny);
        return 0;
    }
    CutGap("1080p 0-2 | 2-4 (split halves)", {hd, 0, 2}, {hd, 2, 4}, 0.04, runs);
    CutGap("1080p 0-1 | 2.5-3.5 (mid-GOP in)", {hd, 0, 1}, {hd, 2.5, 3.5}, 0.04, runs);
    CutGap("1080p 1-2 | 0.5-1.5 (mid-GOP in)", {hd, 1, 2}, {hd, 0.5, 1.5}, 0.04, runs);
    CutGap("320x240 -> 1080p", {sd, 0, 1}, {hd, 0.5, 1.5}, 0.04, runs);
    CutGap("1080p -> 320x240", {hd, 0, 1}, {sd, 0.5, 1.5}, 0.04, runs);
    if (mode == "all") {
        LongTimeline(tiny);
    }
    return 0;
}
