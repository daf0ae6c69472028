// Resident memory of the frame cache and of players, one case per process (run.sh runs them
// all), on the 1080p clips of tests/clips/make_clips.sh (about 3.1 MB a picture):
// - drop:    the cache filled at 512 MB by seeks and reverse play over long_1080p.mp4 (10 s,
//            2-s groups), then SetFrameCacheLimit(64), 30 more seeks and 3 s idle;
// - from64:  the same calls with the limit 64 from the start;
// - shuttle LIMIT: forwards at rate 8 with SetMaxFrameRate(0) over six entries of
//            long_1080p.mp4 (60 s of programme), sampled every 20 ms;
// - reverse LIMIT: backwards at -2 over two entries of it;
// - players: 16 players on h264_1080p.mp4 playing at once for 2 s, then released, three times.
// Each prints one line: resident memory (RSS, MB), what the cache holds (its frames and the
// room reverse play reserved), the decoders' own picture buffers resident, threads.
//
// Usage: frame_memory_bench [CLIPS_DIR] MODE [ARG]
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "decoder/DecodeBuffers.h"
#include "platform/Platform.h"
#include "player/Player.h"

// A friend of the engine (the name it grants), for what the cache holds.
struct PlayerRateProbe {
    static int64_t CacheBytes(Player& p) { return p.frameCache.Bytes(); }
    static int64_t CachePeak(Player& p) { return p.frameCache.PeakBytes(); }
};

namespace {

using bench::Idle;
using bench::Now;
using bench::ResidentMB;
using bench::Threads;
using bench::WaitFor;

double MappedMB() {
    return DecodeBuffers::ResidentBytes() / 1048576.0;
}

class Counter : public bench::QuietOwner {
public:
    void OnPlay(Player*) override { ++plays; }
    void OnPause(Player*) override { ++pauses; }
    void OnSeekTimeUpdate(Player*, bool) override { ++seeks; }
    void OnCacheFrame(VelaAVFrameWrap) override { ++frames; }
    std::atomic<int> plays{0}, pauses{0}, seeks{0}, frames{0};
};

// One seek, waited for.
void Seek(Player& p, Counter& c, double t) {
    const int before = c.seeks;
    p.GoVideoTime(0, t);
    WaitFor([&] { return c.seeks > before; }, 30);
}

// Seeks to the last frame of each group, then reverse play over the whole clip (the cache
// keeps what it shows); then 30 seeks spread over the clip.
void FillSeeks(Player& p, Counter& c) {
    for (double t : {1.96, 3.96, 5.96, 7.96, 9.96}) {
        Seek(p, c, t);
    }
    // Reverse play from the end to the start keeps the frames it shows.
    p.SetPlaybackRate(-4);
    const int pauses = c.pauses;
    p.Play();
    WaitFor([&] { return c.pauses > pauses; }, 30);
    p.SetPlaybackRate(1);
}
void MoreSeeks(Player& p, Counter& c) {
    for (int i = 0; i < 30; ++i) {
        Seek(p, c, (i * 37 % 250) * 0.04);
    }
}

std::unique_ptr<Player> Paused(Counter& c, const std::string& clip, int entries) {
    auto p = std::make_unique<Player>();
    p->Init(&c, false, false, true);
    for (int i = 0; i < entries; ++i) {
        p->AppendVideo(clip.c_str(), 0, 10);
    }
    // The first entry starts playing: paused at its start before anything is measured.
    WaitFor([&] { return c.plays > 0; }, 30);
    p->Pause();
    WaitFor([&] { return c.pauses > 0; }, 30);
    Seek(*p, c, 0);
    return p;
}

void Line(const char* what, double rss, Player* p) {
    std::printf(
        "%s: RSS %.0f MB, cache %.0f MB (peak with reserved room %.0f MB), decode "
        "buffers resident %.0f MB, %ld threads\n",
        what, rss, p ? PlayerRateProbe::CacheBytes(*p) / 1048576.0 : 0.0,
        p ? PlayerRateProbe::CachePeak(*p) / 1048576.0 : 0.0, MappedMB(), Threads());
}

void Drop(const std::string& clip, bool from64) {
    Counter c;
    const double before = ResidentMB();
    auto p = Paused(c, clip, 1);
    if (from64) {
        p->SetFrameCacheLimit(64);
    }
    FillSeeks(*p, c);
    Line(from64 ? "limit 64 from the start, filled" : "limit 512, filled", ResidentMB(), p.get());
    if (!from64) {
        p->SetFrameCacheLimit(64);
        Line("  SetFrameCacheLimit(64)", ResidentMB(), p.get());
    }
    MoreSeeks(*p, c);
    Idle(3);
    Line(from64 ? "  30 seeks, 3 s idle" : "  30 seeks, 3 s idle", ResidentMB(), p.get());
    std::printf("  before the player: RSS %.0f MB\n", before);
    p->Shutdown();
}

void Shuttle(const std::string& clip, int limit, double rate) {
    Counter c;
    const int entries = rate > 0 ? 6 : 2;
    auto p = Paused(c, clip, entries);
    p->SetFrameCacheLimit(limit);
    p->SetMaxFrameRate(0);
    if (rate < 0) {
        Seek(*p, c, 9.96);
        const int seeks = c.seeks;
        p->GoVideoTime(entries - 1, 9.96);
        WaitFor([&] { return c.seeks > seeks; }, 30);
    }
    p->SetPlaybackRate(rate);
    Idle(0.5);  // the reports of the set-up have come
    const double base = ResidentMB();
    const int pauses = c.pauses;
    const int frames = c.frames;
    p->Play();
    double peakRss = 0;
    double peakMapped = 0;
    int64_t peakCache = 0;
    const double t0 = Now();
    while (c.pauses == pauses && Now() - t0 < 60) {
        peakRss = std::max(peakRss, ResidentMB());
        peakMapped = std::max(peakMapped, MappedMB());
        peakCache = std::max(peakCache, PlayerRateProbe::CacheBytes(*p));
        platform::SleepAlertable(20);
    }
    std::printf(
        "%s %g, limit %d MB, every frame: %d frames in %.1f s; RSS %.0f MB before, peak "
        "%.0f MB; cache peak %.0f MB (with reserved room %.0f MB); decode buffers "
        "resident peak %.0f MB; %ld threads\n",
        rate > 0 ? "shuttle" : "reverse", rate, limit, c.frames - frames, Now() - t0, base, peakRss,
        peakCache / 1048576.0, PlayerRateProbe::CachePeak(*p) / 1048576.0, peakMapped, Threads());
    p->Shutdown();
}

void Players(const std::string& clip) {
    const double before = ResidentMB();
    std::printf("16 players: before the first RSS %.0f MB, %ld threads\n", before, Threads());
    for (int round = 1; round <= 3; ++round) {
        std::vector<std::unique_ptr<Counter>> counters;
        std::vector<std::unique_ptr<Player>> players;
        for (int i = 0; i < 16; ++i) {
            counters.push_back(std::make_unique<Counter>());
            players.push_back(std::make_unique<Player>());
            players.back()->Init(counters.back().get(), false, false, true);
            players.back()->AppendVideo(clip.c_str(), 0, 4);
        }
        Idle(2);
        double peak = ResidentMB();
        const long threads = Threads();
        for (auto& p : players) {
            p->Shutdown();
        }
        players.clear();
        Idle(0.5);
        std::printf(
            "  round %d: playing RSS %.0f MB, %ld threads; released RSS %.0f MB "
            "(%+.0f MB from before the first), %ld threads, decode buffers resident %.0f "
            "MB\n",
            round, peak, threads, ResidentMB(), ResidentMB() - before, Threads(), MappedMB());
    }
}

}  // namespace

int main(int argc, char** argv) {
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    setenv("CORVABASE_LOG_LEVEL", "0", 0);
    int a = 1;
    std::string dir = VELA_DEFAULT_CLIPS;
    if (argc > 2 && std::string(argv[1]).find('/') != std::string::npos) {
        dir = argv[a++];
    }
    const std::string mode = a < argc ? argv[a++] : "";
    const int arg = a < argc ? std::atoi(argv[a]) : 512;
    const std::string clip = dir + "/long_1080p.mp4";
    if (mode == "drop" || mode == "from64") {
        Drop(clip, mode == "from64");
    } else if (mode == "shuttle") {
        Shuttle(clip, arg, 8);
    } else if (mode == "reverse") {
        Shuttle(clip, arg, -2);
    } else if (mode == "players") {
        Players(dir + "/h264_1080p.mp4");
    } else {
        std::fprintf(
            stderr,
            "usage: frame_memory_bench [CLIPS_DIR] drop|from64|shuttle N|reverse N|players\n");
        return 2;
    }
    return 0;
}
