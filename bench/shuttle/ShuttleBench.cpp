// Shuttle figures on the 1080p clip with 2-second groups of pictures (long_1080p.mp4, 25 fps,
// 10 s; made by tests/clips/make_clips.sh):
// - reverse at -1 from the end to the start: frames handed on per second, and the most frames
//   and bytes reverse play held at once;
// - playing forwards (h264_1080p.mp4, 4 s with sound) at rate 1, 1.5 (time-stretched sound)
//   and 4 (silent): CPU time of the process per second of wall time, frames handed on per
//   second.
//
// - the same at rate 1 on long_1080p.mp4 with the frame cache on (512 MB) and off, measured from
//   the start and from frame 175 (7 s in); with minor page faults per
//   second, which count the memory new to the process that decoding touched; each with
//   FFmpeg's default picture buffers and with the decoder's own (DecodeBuffers).
//
// Usage: shuttle_bench [CLIPS_DIR [cache]]   (SDL_AUDIODRIVER=dummy is set when unset)
// With "cache" only the cache rows run.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "BenchSupport.h"
#include "decoder/DecodeBuffers.h"
#include "platform/Platform.h"
#include "player/Player.h"

struct PlayerRateProbe {
    static size_t PeakFrames(Player& p) { return p.reverseFrames.PeakFrames(); }
    static size_t PeakBytes(Player& p) { return p.reverseFrames.PeakBytes(); }
};

namespace {

using bench::Now;
using bench::WaitFor;

class Counter : public bench::QuietOwner {
public:
    void OnPlay(Player*) override { ++plays; }
    void OnPause(Player*) override { ++pauses; }
    void OnSeekTimeUpdate(Player*, bool) override { ++seeks; }
    void OnCacheFrame(VelaAVFrameWrap) override {
        const double now = Now();
        if (frames++ == 0) {
            first = now;
        } else {
            maxGap = std::max(maxGap.load(), now - last.load());
        }
        last = now;
    }
    std::atomic<int> plays{0}, pauses{0}, seeks{0}, frames{0};
    std::atomic<double> first{0}, last{0};  // wall times of the first and last frame
    std::atomic<double> maxGap{0};          // the longest wait between two frames
};

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
           u.ru_stime.tv_usec / 1e6;
}

// Page faults that found no page (memory new to the process, zeroed by the system) so far.
long MinorFaults() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

void Reverse(const std::string& clip) {
    Player player;
    Counter c;
    player.Init(&c, false, false, true);
    player.AppendVideo(clip.c_str(), 0, 10);
    WaitFor([&] { return c.plays > 0; }, 30);
    player.Pause();
    WaitFor([&] { return c.pauses > 0; }, 30);
    const int seeks = c.seeks;
    player.GoVideoTime(0, 9.96);
    WaitFor([&] { return c.seeks > seeks; }, 30);
    player.SetPlaybackRate(-1);
    WaitFor([&] { return c.seeks > seeks + 1; }, 30);
    c.frames = 0;
    const int pausesBefore = c.pauses;
    const double cpu0 = CpuSeconds();
    const double t0 = Now();
    player.Play();
    WaitFor([&] { return c.pauses > pausesBefore; }, 60);
    const double wall = Now() - t0;
    const double cpu = CpuSeconds() - cpu0;
    const int frames = c.frames;
    std::printf(
        "reverse -1: %d frames in %.2f s from play to the pause at the start = %.1f frames/s; "
        "%.1f frames/s from the first frame to the last (the clip has 25); CPU %.2f s per s; "
        "held at most %zu frames, %.1f MB\n",
        frames, wall, frames / wall, (frames - 1) / (c.last - c.first), cpu / wall,
        PlayerRateProbe::PeakFrames(player), PlayerRateProbe::PeakBytes(player) / 1e6);
    player.Shutdown();
}

// J pressed while playing: reverse at -1 from 6 s into the clip, after playing from the start.
// The last second played is still in the cache; the groups behind it are decoded while it is
// shown. Frames per second over the 3 s after the call, and the longest wait between frames.
void ReverseAfterPlay(const std::string& clip) {
    Player player;
    Counter c;
    player.Init(&c, false, false, true);
    player.AppendVideo(clip.c_str(), 0, 10);
    WaitFor([&] { return c.plays > 0 && c.frames >= 150; }, 30);
    c.frames = 0;
    c.maxGap = 0;
    const double t0 = Now();
    player.SetPlaybackRate(-1);
    WaitFor([] { return false; }, 3);
    const double wall = Now() - t0;
    const int frames = c.frames;
    std::printf(
        "reverse -1 after playing 6 s: %d frames in %.2f s = %.1f frames/s, first %.0f ms after "
        "the call, longest wait between frames %.0f ms, %.2f s shown\n",
        frames, wall, frames / wall, (c.first - t0) * 1e3, c.maxGap * 1e3, player.GetCurrentTime());
    player.Shutdown();
}

// Plays [0, end) at `rate`; CPU per second of wall time and frames handed on per second are
// measured from frame `fromFrame` to the end. With the frame cache on, the last second of
// played frames is kept: for that first second each is a fresh decode buffer the system must
// zero; after that the buffers of frames let go are decoded into again.
struct Run {
    double end = 4;
    double rate = 1;
    double seconds = 8;       // how long to wait for the end
    int cacheMegabytes = -1;  // -1: the default
    int fromFrame = 0;
};

void Forward(const std::string& clip, const Run& r) {
    Player player;
    Counter c;
    player.Init(&c, false, false, true);
    if (r.rate != 1) {
        player.SetPlaybackRate(r.rate);
    }
    if (r.cacheMegabytes >= 0) {
        player.SetFrameCacheLimit(r.cacheMegabytes);
    }
    player.AppendVideo(clip.c_str(), 0, r.end);
    WaitFor([&] { return c.plays > 0 && c.frames >= r.fromFrame; }, 30);
    const int framesBefore = c.frames;
    const long faults0 = MinorFaults();
    const double cpu0 = CpuSeconds();
    const double t0 = Now();
    WaitFor([&] { return c.pauses > 0; }, r.seconds);
    const double wall = Now() - t0;
    const double cpu = CpuSeconds() - cpu0;
    const long faults = MinorFaults() - faults0;
    std::printf("forward %g", r.rate);
    if (r.cacheMegabytes >= 0) {
        std::printf(", cache %d MB, frames %d to the end", r.cacheMegabytes, r.fromFrame);
    }
    std::printf(": %.2f s wall, CPU %.3f s per s, %.1f frames/s, %.0f minor faults/s\n", wall,
                cpu / wall, (c.frames - framesBefore) / wall, faults / wall);
    player.Shutdown();
}

}  // namespace

int main(int argc, char** argv) {
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    setenv("CORVABASE_LOG_LEVEL", "0", 0);
    const std::string dir = argc > 1 ? argv[1] : VELA_DEFAULT_CLIPS;
    const bool cacheOnly = argc > 2 && std::string(argv[2]) == "cache";
    // Forwards on the 1080p clip with sound (4 s), the rates with sound and one without.
    const std::string sound = dir + "/h264_1080p.mp4";
    if (!cacheOnly) {
        Forward(sound, {4, 1, 8});
        Forward(sound, {4, 1.5, 8});
        Forward(sound, {4, 4, 8});
        Reverse(dir + "/long_1080p.mp4");
        ReverseAfterPlay(dir + "/long_1080p.mp4");
    }
    // Each with FFmpeg's default picture buffers and with the decoder's own.
    for (const int from : {1, 175}) {
        for (const bool own : {false, true}) {
            DecodeBuffers::SetEnabled(own);
            std::printf("%s picture buffers: ", own ? "own" : "FFmpeg's");
            Forward(dir + "/long_1080p.mp4", {10, 1, 20, 512, from});
            std::printf("%s picture buffers: ", own ? "own" : "FFmpeg's");
            Forward(dir + "/long_1080p.mp4", {10, 1, 20, 0, from});
        }
    }
    DecodeBuffers::SetEnabled(true);
    return 0;
}
