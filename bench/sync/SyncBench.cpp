// Picture and sound: how far apart a shown frame and the sound of the same media time are.
//
// For every frame the engine shows (OnShowFrame on the creating thread) the benchmark reads the
// audio device's position at that instant: the bytes the device has played out since the start
// (EstimatePlayedBytes), which after the first buffer's start time give the file time of the
// sound being played. The frame's file time comes from the time report of the same timer
// expiry. Offset = frame time - sound time: positive when the picture comes before its sound.
//
// Runs on the device layer's real-time "dummy" pacer (the stand-in for a sound card), several
// runs per clip, each from the start of the clip. Usage: sync_bench [RUNS]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "output/AudioDevice.h"
#include "platform/Platform.h"
#include "player/Player.h"

struct PlayerAudioProbe {
    static output::AudioPosition Position(Player& p) { return p.audioDevice.GetPosition(); }
    // The file time of the first sample of the first buffer written since the start.
    static double FirstBufferTime(Player& p) { return p.bufferStartTimes[0]; }
    static int64_t ClockBase(Player& p) { return p.audioClockBase.load(); }
};

namespace {

struct Shown {
    int64_t at = 0;  // Now100ns
    output::AudioPosition position;
};
struct Reported {
    int64_t at = 0;
    double fileTime = 0;
};

class Owner : public bench::QuietOwner {
public:
    explicit Owner(Player& p) : player(p) {}
    void OnTimeUpdate(Player* p) override {
        Reported r{platform::Now100ns(), p->GetCurrentTime()};
        std::lock_guard<std::mutex> lock(mutex);
        reports.push_back(r);
    }
    void OnAudioTime(double) override { ended = true; }
    void OnShowFrame() override {
        Shown s;
        s.position = PlayerAudioProbe::Position(player);
        s.at = platform::Now100ns();
        if (std::isnan(firstTime) && s.position.bytesConsumed > 0) {
            // Buffer 0 is playing, long before it is filled again.
            firstTime = PlayerAudioProbe::FirstBufferTime(player);
        }
        shows.push_back(s);  // creating thread only
    }

    Player& player;
    std::mutex mutex;
    std::vector<Reported> reports;  // mutex
    std::vector<Shown> shows;
    bool ended = false;      // creating thread
    double firstTime = NAN;  // creating thread
};

double Percentile(std::vector<double> v, double q) {
    if (v.empty()) {
        return NAN;
    }
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5));
    return v[i];
}

// One run over the clip's first `seconds`: the offsets (seconds) of every shown frame whose
// sound has begun, and the clock's lead over the device at the first buffer.
std::vector<double> Run(const std::string& path, double seconds, double* startLead) {
    Player player;
    Owner owner(player);
    player.Init(&owner, false, false, false);
    player.AppendVideo(path.c_str(), 0, seconds);
    const int64_t end = platform::Now100ns() + static_cast<int64_t>((seconds + 3) * 1e7);
    while (!owner.ended && platform::Now100ns() < end) {
        platform::SleepAlertable(2);
    }
    player.Shutdown();
    const double firstTime = owner.firstTime;

    std::vector<Reported> reports;
    {
        std::lock_guard<std::mutex> lock(owner.mutex);
        reports = owner.reports;
    }
    std::vector<double> offsets;
    *startLead = NAN;
    for (const Shown& s : owner.shows) {
        const uint64_t played = output::EstimatePlayedBytes(s.position, s.at);
        if (played == 0 || s.position.bytesPerSecond <= 0) {
            continue;  // the sound has not begun yet
        }
        // The time report of the expiry that queued this show (made just after queueing it).
        const Reported* best = nullptr;
        for (const Reported& r : reports) {
            if (std::llabs(r.at - s.at) < 100000 &&
                (!best || std::llabs(r.at - s.at) < std::llabs(best->at - s.at))) {
                best = &r;
            }
        }
        if (!best || best->fileTime >= seconds) {
            continue;
        }
        const double sound = firstTime + static_cast<double>(played) / s.position.bytesPerSecond;
        offsets.push_back(best->fileTime - sound);
        if (std::isnan(*startLead)) {
            *startLead = offsets.back();
        }
    }
    return offsets;
}

}  // namespace

int main(int argc, char** argv) {
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const char* dir = std::getenv("VELA_TEST_CLIPS");
    const std::string clips = dir ? dir : VELA_DEFAULT_CLIPS;
    struct Clip {
        const char* name;
        double seconds;
    } list[] = {{"h264_1080p.mp4", 3.5}, {"h264_aac.mp4", 3.5}};
    std::printf("picture minus sound, ms (positive: picture first); %d runs per clip\n", runs);
    std::printf("%-16s %7s %8s %8s %8s %8s %8s   per-run medians\n", "clip", "frames", "median",
                "p95|x|", "min", "max", "mean");
    for (const Clip& c : list) {
        std::vector<double> all;
        std::string perRun;
        for (int r = 0; r < runs; ++r) {
            double lead = 0;
            std::vector<double> v = Run(clips + "/" + c.name, c.seconds, &lead);
            char buf[32];
            std::snprintf(buf, sizeof buf, " %.1f", Percentile(v, 0.5) * 1000);
            perRun += buf;
            all.insert(all.end(), v.begin(), v.end());
        }
        std::vector<double> mag;
        double sum = 0;
        for (double x : all) {
            mag.push_back(std::fabs(x));
            sum += x;
        }
        std::printf("%-16s %7zu %8.1f %8.1f %8.1f %8.1f %8.1f  %s\n", c.name, all.size(),
                    Percentile(all, 0.5) * 1000, Percentile(mag, 0.95) * 1000,
                    Percentile(all, 0) * 1000, Percentile(all, 1) * 1000,
                    all.empty() ? NAN : sum / all.size() * 1000, perRun.c_str());
    }
    std::printf("goal: p95 |offset| within 20 ms\n");
    return 0;
}
