// Transport at the playhead: the engine against mpv (when installed), the same operations on
// the same clip in one run. Every figure is from the request to the frame it names being
// handed on (engine: OnCacheFrame with that frame's time; mpv: playback-time reaching it),
// and every result is checked to be that exact frame.
//
//   transport_bench [clip|-] [all|seeks|steps|cold|first] [seek codec threads...]
//       clip: default (or "-") a 1080p30 H.264 clip with a key frame every 2 s, made with the
//       ffmpeg tool into ./transport_1080p30.mp4 when missing; seeks: exact seeks and scrubs
//       only; steps: the steps only; cold: the cold-cache seeks only; first: first visits
//       only, on clips of their own (see below), the clip argument unused (first-cold,
//       first-drag, first-open: one kind of them). The thread counts, when
//       given, are those of the codec that paused seeks decode with, one cold-cache row each
//       (default: the engine's own count).
//
// Operations: exact seek (decode thread counts 4, 8, all cores, with the frame cache off; with
// it on, emptied before each seek, and kept, each side resting 700 ms after each seek; the
// resident memory after the cold seeks, with the seek codec open, and after playing, which
// frees it),
// scrub (0.2 s steps, one call every 30 ms, last call to last frame), step back inside a group
// of pictures and from a key frame, steps back 100 ms apart across key frames (p95), holding
// step back (a call every 33 ms: frames shown per second), step forward (right after a seek or
// a step, and 100 ms apart), play after a paused seek.
// First visits: exact seeks each into a group of pictures no earlier request touched, back to
// back (each side's seeks one after the other, in halves: engine, mpv, engine) and resting
// 700 ms after each (in turn), on a 60-s plain 1080p30 clip and a 30-s 1080p30 one at
// 40 Mbit/s with noise in every frame and 3 B-frames (both with 2-s groups); a drag over the
// noisy one (30 calls 30 ms apart, 0.95 s apart in the clip: frames shown, the longest gap
// between them, last call to its exact frame); opening a 1080p and a 2160p clip (AppendVideo
// call, and to the first frame, against loadfile on an idle mpv to its first frame).
// mpv is driven through its JSON IPC socket: --pause, "seek <t> absolute+exact",
// frame-back-step, frame-step, and playback-time observed.
#include <malloc.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/select.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "decoder/DecoderThreads.h"
#include "platform/Platform.h"
#include "player/Player.h"

namespace {

constexpr double kFps = 30.0;
constexpr double kFrame = 1.0 / kFps;
constexpr double kClipSeconds = 12.0;

double FrameTime(int n) {
    return n / kFps;
}
int FrameOf(double t) {
    return static_cast<int>(std::lround(t * kFps));
}

using Clock = std::chrono::steady_clock;
double MsSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Stats {
    std::vector<double> v;
    void add(double x) { v.push_back(x); }
    double pct(double p) const {
        if (v.empty()) {
            return NAN;
        }
        std::vector<double> s = v;
        std::sort(s.begin(), s.end());
        const size_t i = std::min(s.size() - 1, static_cast<size_t>(p * (s.size() - 1) + 0.5));
        return s[i];
    }
    double median() const { return pct(0.5); }
};

// ---- The engine ----------------------------------------------------------------------------

class EngineSide : public bench::QuietOwner {
public:
    EngineSide(const std::string& clip, int threads, int cacheMegabytes,
               double seconds = kClipSeconds) {
        VideoDecodeThreadsOverride() = threads;
        player.Init(this, false, false, false);
        player.SetFrameCacheLimit(cacheMegabytes);
        player.AppendVideo(clip.c_str(), 0, seconds);
        player.Pause();
        WaitFor([&] { return shown > 0 && player.GetPaused(); }, 10000);
        VideoDecodeThreadsOverride() = 0;
    }
    ~EngineSide() { player.Shutdown(); }

    // Waits for frame n to be handed on after the request made at t0; -1 on time-out.
    double WaitFrame(int n, Clock::time_point t0, double timeoutMs = 5000) {
        if (!WaitFor([&] { return lastFrame == n && lastAt >= t0; }, timeoutMs)) {
            return -1;
        }
        std::lock_guard<std::mutex> lock(m);
        return std::chrono::duration<double, std::milli>(lastAt - t0).count();
    }
    int LastFrame() {
        std::lock_guard<std::mutex> lock(m);
        return lastFrame;
    }
    int Shown() {
        std::lock_guard<std::mutex> lock(m);
        return shown;
    }
    void Settle(double ms) {
        WaitFor([] { return false; }, ms);
    }
    // Plays until the frame after the one shown is handed on and on for `ms`, then pauses.
    bool PlayAFrame(double ms = 0) {
        const int from = LastFrame();
        player.Play();
        const bool played = WaitFrame(from + 1, Clock::now()) >= 0;
        Settle(ms);
        player.Pause();
        WaitFor([&] { return player.GetPaused(); }, 5000);
        return played;
    }
    void Seek(double t) {
        if (emptyCacheBeforeSeek) {
            player.SetFrameCacheLimit(0);
            player.SetFrameCacheLimit(512);
        }
        player.GoVideoTime(0, t);
    }
    void StepBack() { player.GoPrevFrame(); }
    void StepForward() { player.GoNextFrame(); }

    void OnFrameHandedOn(VelaAVFrameWrap, const FramePosition& position) override {
        const double t = position.fileTime;
        {
            std::lock_guard<std::mutex> lock(m);
            lastFrame = FrameOf(t);
            lastAt = Clock::now();
            ++shown;
            if (logShown) {
                shownLog.push_back({lastAt, lastFrame});
            }
        }
        cv.notify_all();
    }

    // Every frame handed on, while logShown is set.
    std::vector<std::pair<Clock::time_point, int>> TakeShownLog() {
        std::lock_guard<std::mutex> lock(m);
        return std::move(shownLog);
    }
    void LogShown(bool on) {
        std::lock_guard<std::mutex> lock(m);
        logShown = on;
        shownLog.clear();
    }

    Player player;
    bool emptyCacheBeforeSeek = false;

private:
    bool WaitFor(const std::function<bool()>& done, double timeoutMs) {
        const auto end =
            Clock::now() + std::chrono::microseconds(static_cast<int64_t>(timeoutMs * 1000));
        std::unique_lock<std::mutex> lock(m);
        while (!done()) {
            if (Clock::now() > end) {
                return false;
            }
            lock.unlock();
            if (auto q = platform::ApcQueue::current()) {
                q->runPending();
            }
            lock.lock();
            cv.wait_for(lock, std::chrono::milliseconds(1));
        }
        return true;
    }

    std::mutex m;
    std::condition_variable cv;
    int lastFrame = -1;                                       // m
    Clock::time_point lastAt;                                 // m
    int shown = 0;                                            // m
    bool logShown = false;                                    // m
    std::vector<std::pair<Clock::time_point, int>> shownLog;  // m
};

// A new player for opening: ms from t0 to its first frame handed on.
class OpenSide : public bench::QuietOwner {
public:
    OpenSide() { player.Init(this, false, false, false); }
    ~OpenSide() { player.Shutdown(); }
    double WaitFirst(Clock::time_point t0) {
        const auto end = Clock::now() + std::chrono::seconds(10);
        std::unique_lock<std::mutex> lock(m);
        while (!shown) {
            if (Clock::now() > end) {
                return -1;
            }
            lock.unlock();
            if (auto q = platform::ApcQueue::current()) {
                q->runPending();
            }
            lock.lock();
            cv.wait_for(lock, std::chrono::milliseconds(1));
        }
        return std::chrono::duration<double, std::milli>(at - t0).count();
    }
    void OnCacheFrame(VelaAVFrameWrap) override {
        {
            std::lock_guard<std::mutex> lock(m);
            if (!shown) {
                at = Clock::now();
            }
            shown = true;
        }
        cv.notify_all();
    }

    Player player;

private:
    std::mutex m;
    std::condition_variable cv;
    bool shown = false;    // m
    Clock::time_point at;  // m
};

// ---- mpv -----------------------------------------------------------------------------------

class MpvSide {
public:
    // With an empty clip, mpv starts idle (for loadfile).
    explicit MpvSide(const std::string& clip) {
        static int made = 0;
        socketPath = "/tmp/transport_bench_mpv_" + std::to_string(getpid()) + "_" +
                     std::to_string(made++) + ".sock";
        const std::string cmd =
            "mpv --no-config --really-quiet --pause --vo=null --ao=null "
            "--hr-seek=yes --keep-open=always --input-ipc-server=" +
            socketPath + (clip.empty() ? " --idle=yes" : " '" + clip + "'") +
            " >/dev/null 2>&1 & echo $!";
        FILE* p = popen(cmd.c_str(), "r");
        if (!p || fscanf(p, "%d", &pid) != 1) {
            pid = 0;
        }
        if (p) {
            pclose(p);
        }
        for (int i = 0; i < 200 && fd < 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            Connect();
        }
        if (fd >= 0 && clip.empty()) {
            Send(R"({"command":["observe_property",1,"playback-time"]})");
            Drain(200);
        } else if (fd >= 0) {
            Send(R"({"command":["observe_property",1,"playback-time"]})");
            Command("seek", 0.0);
            WaitTime(0, 5000);
            // Until mpv has shown a frame (stepped to one), a seek reports its time and
            // playback-restart before decoding anything.
            Raw("frame-step");
            WaitTime(1, 5000);
            Drain(300);
        }
    }
    ~MpvSide() {
        if (fd >= 0) {
            Send(R"({"command":["quit"]})");
            close(fd);
        }
        if (pid > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            kill(pid, SIGKILL);
        }
        unlink(socketPath.c_str());
    }
    bool ok() const { return fd >= 0; }

    // A seek or a step back has reached its frame when mpv reports playback-restart and
    // playback-time names the frame (mpv may report the time before the frame is decoded); a
    // step forward only changes playback-time.
    void Seek(double t) {
        Expect(true);
        Command("seek", t);
    }
    void StepBack() {
        Expect(true);
        Raw("frame-back-step");
    }
    void StepForward() {
        Expect(false);
        Raw("frame-step");
    }
    void Settle(double ms) { Drain(ms); }
    void Raw(const char* command) { Send(std::string(R"({"command":[")") + command + R"("]})"); }
    // Waits for playback-time to reach frame n; ms since t0, -1 on time-out.
    double WaitFrame(int n, Clock::time_point t0, double timeoutMs = 5000) {
        if (!WaitTime(n, timeoutMs)) {
            return -1;
        }
        return std::chrono::duration<double, std::milli>(lastAt - t0).count();
    }
    int LastFrame() const { return lastFrame; }
    void Drain(double ms) { WaitTime(-100, ms); }
    // Loads a file (paused) and waits for its first frame: ms from the call, -1 on time-out.
    double LoadFile(const std::string& path) {
        Expect(true);
        const auto t0 = Clock::now();
        Send(R"({"command":["loadfile",")" + path + R"("]})");
        if (!WaitTime(0, 10000)) {
            return -1;
        }
        return std::chrono::duration<double, std::milli>(lastAt - t0).count();
    }
    // Every time change reported, while logShown is set.
    bool logShown = false;
    std::vector<std::pair<Clock::time_point, int>> shownLog;

private:
    void Expect(bool restart) {
        needRestart = restart;
        restartSeen = false;
    }
    void Connect() {
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socketPath.c_str());
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            fd = s;
        } else {
            close(s);
        }
    }
    void Send(const std::string& line) {
        const std::string l = line + "\n";
        if (write(fd, l.data(), l.size()) < 0) {
            return;
        }
    }
    void Command(const char* name, double t) {
        char b[160];
        std::snprintf(b, sizeof b, R"({"command":["%s",%.6f,"absolute+exact"]})", name, t);
        Send(b);
    }
    // Reads events until playback-time names frame n.
    bool WaitTime(int n, double timeoutMs) {
        const auto end =
            Clock::now() + std::chrono::microseconds(static_cast<int64_t>(timeoutMs * 1000));
        for (;;) {
            size_t nl;
            while ((nl = buffer.find('\n')) != std::string::npos) {
                const std::string line = buffer.substr(0, nl);
                buffer.erase(0, nl + 1);
                if (line.find("\"playback-restart\"") != std::string::npos) {
                    restartSeen = true;
                    if (lastFrame == n) {
                        lastAt = Clock::now();
                        return true;
                    }
                    continue;
                }
                if (line.find("\"playback-time\"") == std::string::npos) {
                    continue;
                }
                const size_t d = line.find("\"data\":");
                if (d == std::string::npos) {
                    continue;
                }
                if (line.compare(d + 7, 4, "null") == 0) {
                    continue;  // no file loaded
                }
                const double t = std::atof(line.c_str() + d + 7);
                lastFrame = FrameOf(t);
                lastAt = Clock::now();
                if (logShown) {
                    shownLog.push_back({lastAt, lastFrame});
                }
                if (lastFrame == n && (restartSeen || !needRestart)) {
                    return true;
                }
            }
            const double left =
                std::chrono::duration<double, std::milli>(end - Clock::now()).count();
            if (left <= 0) {
                return false;
            }
            timeval tv{0, static_cast<int>(std::min(left, 100.0) * 1000)};
            fd_set set;
            FD_ZERO(&set);
            FD_SET(fd, &set);
            if (select(fd + 1, &set, nullptr, nullptr, &tv) > 0) {
                char b[4096];
                const ssize_t r = read(fd, b, sizeof b);
                if (r <= 0) {
                    return false;
                }
                buffer.append(b, static_cast<size_t>(r));
            }
        }
    }

    std::string socketPath;
    int pid = 0;
    int fd = -1;
    std::string buffer;
    int lastFrame = -1;
    Clock::time_point lastAt;
    bool needRestart = false;
    bool restartSeen = false;
};

// ---- The operations, the same for both sides -----------------------------------------------

// Seek targets: frames in the second half of their group of pictures mostly, spread over the
// clip, never the same twice.
std::vector<int> SeekTargets(int count) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> frame(15, static_cast<int>(kClipSeconds * kFps) - 20);
    std::vector<int> out;
    while (static_cast<int>(out.size()) < count) {
        const int f = frame(rng);
        if (std::find(out.begin(), out.end(), f) == out.end()) {
            out.push_back(f);
        }
    }
    return out;
}

// One exact seek (or one scrub) on each side in turn, so that both meet the same load.
template <typename Side>
void SeekOnce(Side& s, int frame, Stats* into, int* wrong) {
    const auto t0 = Clock::now();
    s.Seek(FrameTime(frame));
    const double ms = s.WaitFrame(frame, t0);
    ms < 0 ? ++*wrong : (into->add(ms), 0);
}

template <typename Side>
void ScrubOnce(Side& s, double start, Stats* into, int* wrong) {
    s.Seek(start);
    s.WaitFrame(FrameOf(start), Clock::now());
    int last = 0;
    Clock::time_point lastCall;
    for (int i = 1; i <= 12; ++i) {
        last = FrameOf(start + 0.2 * i);
        lastCall = Clock::now();
        s.Seek(FrameTime(last));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    const double ms = s.WaitFrame(last, lastCall);
    ms < 0 ? ++*wrong : (into->add(ms), 0);
}

struct Paired {
    Stats engine, mpv;
};

// With `settleMs`, each side rests that long after its seek: what a paused engine does while
// idle after a seek (filling the cache, seeking its decoder back) then meets no later seek.
Paired PairedSeeks(EngineSide& e, MpvSide* m, int count, int* wrong, int* mpvWrong,
                   double settleMs = 0) {
    Paired p;
    for (const int f : SeekTargets(count)) {
        if (m) {
            SeekOnce(*m, f, &p.mpv, mpvWrong);
            m->Settle(settleMs);
        }
        SeekOnce(e, f, &p.engine, wrong);
        e.Settle(settleMs);
    }
    return p;
}

Paired PairedScrubs(EngineSide& e, MpvSide* m, int* wrong, int* mpvWrong) {
    Paired p;
    for (const double start : {0.5, 3.2, 6.1, 8.4, 1.7, 4.4}) {
        if (m) {
            ScrubOnce(*m, start, &p.mpv, mpvWrong);
        }
        ScrubOnce(e, start, &p.engine, wrong);
    }
    return p;
}

struct StepFigures {
    Stats inside, key, keySettled, forward, forwardAfterBack, forwardSpaced;
};

// Single steps: back inside a group of pictures and from a key frame right after a seek
// there, back from a key frame after 600 ms paused on it, forward. Each position is used once.
template <typename Side>
StepFigures MeasureSteps(Side& s, int* wrong, const char* who) {
    StepFigures f;
    auto timed = [&](auto request, int n, Stats& into) {
        const auto t0 = Clock::now();
        request();
        const double ms = s.WaitFrame(n, t0);
        if (ms < 0) {
            ++*wrong;
            std::fprintf(stderr, "%s: wanted frame %d, at %d\n", who, n, s.LastFrame());
        } else {
            into.add(ms);
        }
    };
    auto seek = [&](int n) {
        s.Seek(FrameTime(n));
        s.WaitFrame(n, Clock::now());
    };
    for (int g = 1; g < 5; g += 2) {  // groups 1 and 3 and the ones after them
        const int inside = 60 * g + 31;
        seek(inside);
        timed([&] { s.StepBack(); }, inside - 1, f.inside);
        const int key = 60 * (g + 1);
        seek(key);
        timed([&] { s.StepBack(); }, key - 1, f.key);
        timed([&] { s.StepForward(); }, key, f.forwardAfterBack);
        timed([&] { s.StepForward(); }, key + 1, f.forwardAfterBack);
        seek(key + 10);
        timed([&] { s.StepForward(); }, key + 11, f.forward);
        timed([&] { s.StepForward(); }, key + 12, f.forward);
    }
    for (const int key : {120, 240, 300}) {
        seek(key);
        s.Settle(600);
        timed([&] { s.StepBack(); }, key - 1, f.keySettled);
    }
    // Steps forward 100 ms apart (a key pressed and pressed again), from a seek across the
    // key frame at 240.
    seek(225);
    for (int n = 226; n <= 255; ++n) {
        const auto t0 = Clock::now();
        timed([&] { s.StepForward(); }, n, f.forwardSpaced);
        const double left = 100 - MsSince(t0);
        if (left > 0) {
            s.Settle(left);
        }
    }
    return f;
}

void Row(const char* what, const Stats& ours, const Stats* theirs, const char* unit = "ms") {
    std::printf("%-46s engine %7.1f / %7.1f %s (median / p90, n=%zu)", what, ours.median(),
                ours.pct(0.9), unit, ours.v.size());
    if (theirs && !theirs->v.empty()) {
        std::printf("   mpv %7.1f / %7.1f   ratio %.2f", theirs->median(), theirs->pct(0.9),
                    ours.median() / theirs->median());
    }
    std::printf("\n");
}

std::string MakeClip() {
    return bench::MakeOnce("transport_1080p30.mp4",
                           "-f lavfi -i 'testsrc2=s=1920x1080:r=30:d=12,noise=alls=12:allf=t' "
                           "-f lavfi -i 'sine=frequency=440:sample_rate=48000:duration=12' "
                           "-c:v libx264 -preset veryfast -pix_fmt yuv420p -g 60 -keyint_min 60 "
                           "-sc_threshold 0 -c:a aac -b:a 96k");
}

// ---- First visits: cold seeks, a drag over new groups, opening -----------------------------

struct LongClip {
    std::string path;
    double seconds = 0;
    int groups = 0;  // groups of pictures of 2 s (60 frames)
};

// Makes (once) the clip with ffmpeg: `video` is the lavfi source, then `filter`, `codec` the x264
// settings.
std::string MakeLongClip(const std::string& path, const std::string& video,
                         const std::string& codec, double seconds, const std::string& filter = "") {
    char d[32];
    std::snprintf(d, sizeof d, "%g", seconds);
    return bench::MakeOnce(path,
                           "-f lavfi -i '" + video + ":d=" + d + filter +
                               "' -f lavfi -i 'sine=frequency=440:sample_rate=48000:duration=" + d +
                               "' -c:v libx264 " + codec +
                               " -pix_fmt yuv420p -g 60 -keyint_min 60 -sc_threshold 0 "
                               "-c:a aac -b:a 96k");
}

// Targets each in a group of pictures no earlier one touched (never group 0, where the player
// opened): in the middle or second half of its group. With `spaced`, only every other group, so
// that what a side does while it rests after a seek (decoding on into the next group) is not
// met by a later target.
std::vector<int> ColdTargets(int groups, int count, bool spaced, unsigned seed) {
    std::vector<int> g;
    for (int i = spaced ? 2 : 1; i < groups; i += spaced ? 2 : 1) {
        g.push_back(i);
    }
    std::mt19937 rng(seed);
    std::shuffle(g.begin(), g.end(), rng);
    std::uniform_int_distribution<int> inGroup(25, 55);
    std::vector<int> out;
    for (size_t i = 0; i < g.size() && static_cast<int>(out.size()) < count; ++i) {
        out.push_back(60 * g[i] + inGroup(rng));
    }
    return out;
}

// One cold row: a new player and a new mpv, each target sought once on each side in turn.
void ColdRow(const LongClip& clip, const char* what, bool rest, int* wrong, int* mpvWrong,
             bool withMpv) {
    EngineSide e(clip.path, 0, 512, clip.seconds);
    std::unique_ptr<MpvSide> m = withMpv ? std::make_unique<MpvSide>(clip.path) : nullptr;
    if (m && !m->ok()) {
        m.reset();
    }
    Paired p;
    const std::vector<int> targets = ColdTargets(clip.groups, 14, rest, rest ? 11 : 5);
    if (rest) {
        // In turn, each side resting after its seek.
        for (const int f : targets) {
            if (m) {
                SeekOnce(*m, f, &p.mpv, mpvWrong);
                m->Settle(700);
            }
            SeekOnce(e, f, &p.engine, wrong);
            e.Settle(700);
        }
    } else {
        // Back to back on each side: in two halves, engine mpv mpv engine, so that neither
        // idles while the other seeks and both meet the machine's drift alike.
        const size_t half = targets.size() / 2;
        auto run = [&](auto& side, size_t from, size_t to, Stats* into, int* bad) {
            for (size_t i = from; i < to; ++i) {
                SeekOnce(side, targets[i], into, bad);
            }
        };
        run(e, 0, half, &p.engine, wrong);
        if (m) {
            run(*m, 0, targets.size(), &p.mpv, mpvWrong);
        }
        run(e, half, targets.size(), &p.engine, wrong);
    }
    Row(what, p.engine, &p.mpv);
}

struct DragFigures {
    int shown = 0;          // frames shown from the first call to the last call's frame
    double longestGap = 0;  // ms between frames shown, from the first shown after the first call
    double toLast = -1;     // last call to its exact frame, ms
};

// 30 calls 30 ms apart, 0.95 s apart in the clip (into a new group every other call).
template <typename Side>
DragFigures Drag(Side& s, double start,
                 std::vector<std::pair<Clock::time_point, int>> (*take)(Side&)) {
    DragFigures d;
    const auto t0 = Clock::now();
    Clock::time_point lastCall;
    int last = 0;
    for (int i = 0; i < 30; ++i) {
        last = FrameOf(start + 0.95 * i);
        lastCall = Clock::now();
        s.Seek(FrameTime(last));
        const double next = (i + 1) * 30.0 - MsSince(t0);
        if (next > 0) {
            s.Settle(next);  // mpv's events are read meanwhile, so their times are right
        }
    }
    d.toLast = s.WaitFrame(last, lastCall, 10000);
    const auto log = take(s);
    Clock::time_point previous{};
    int previousFrame = -1;
    for (const auto& [at, frame] : log) {
        if (at < t0 || frame == previousFrame) {
            continue;
        }
        if (previous != Clock::time_point{}) {
            d.longestGap = std::max(
                d.longestGap, std::chrono::duration<double, std::milli>(at - previous).count());
        }
        previous = at;
        previousFrame = frame;
        ++d.shown;
    }
    return d;
}

std::vector<std::pair<Clock::time_point, int>> TakeEngine(EngineSide& e) {
    return e.TakeShownLog();
}
std::vector<std::pair<Clock::time_point, int>> TakeMpv(MpvSide& m) {
    m.Drain(50);
    m.logShown = false;
    return std::move(m.shownLog);
}

void DragRow(const LongClip& clip, int* wrong, int* mpvWrong, bool withMpv) {
    Stats toLast, mpvToLast;
    for (const double start : {0.6, 1.3}) {
        DragFigures mine, theirs;
        {
            EngineSide e(clip.path, 0, 512, clip.seconds);
            e.LogShown(true);
            mine = Drag<EngineSide>(e, start, TakeEngine);
        }
        if (withMpv) {
            MpvSide m(clip.path);
            if (m.ok()) {
                m.logShown = true;
                m.shownLog.clear();
                theirs = Drag<MpvSide>(m, start, TakeMpv);
            }
        }
        mine.toLast < 0 ? ++*wrong : (toLast.add(mine.toLast), 0);
        if (withMpv) {
            theirs.toLast < 0 ? ++*mpvWrong : (mpvToLast.add(theirs.toLast), 0);
        }
        std::printf("%-46s engine %d frames shown, longest gap %.0f ms   mpv %d, %.0f ms\n",
                    "  drag, 30 calls 30 ms apart, frames shown", mine.shown, mine.longestGap,
                    theirs.shown, theirs.longestGap);
    }
    Row("drag over new groups, last call to its frame", toLast, &mpvToLast);
}

// Opening: AppendVideo on a new player (the call, and to the first frame handed on) against
// mpv's loadfile (to its first frame) on an idle mpv.
void OpenRows(const std::string& path, const char* size, int* wrong, bool withMpv) {
    Stats call, first, mpvFirst;
    std::unique_ptr<MpvSide> m = withMpv ? std::make_unique<MpvSide>("") : nullptr;
    if (m && !m->ok()) {
        m.reset();
    }
    for (int i = 0; i < 8; ++i) {
        if (m) {
            const double ms = m->LoadFile(path);
            if (ms >= 0) {
                mpvFirst.add(ms);
            }
        }
        OpenSide e;
        const auto t0 = Clock::now();
        e.player.AppendVideo(path.c_str(), 0, 5);
        call.add(MsSince(t0));
        e.player.Pause();
        const double ms = e.WaitFirst(t0);
        ms < 0 ? ++*wrong : (first.add(ms), 0);
    }
    char what[64];
    // The call in microseconds: it returns before the file is probed.
    Stats callUs;
    for (const double ms : call.v) {
        callUs.add(ms * 1000.0);
    }
    std::snprintf(what, sizeof what, "open %s: AppendVideo call", size);
    Row(what, callUs, nullptr, "us");
    std::snprintf(what, sizeof what, "open %s: AppendVideo to first frame", size);
    Row(what, first, &mpvFirst);
}

void FirstVisits(const std::string& which, bool withMpv, int* wrong, int* mpvWrong) {
    const LongClip plain{MakeLongClip("transport_plain_60s.mp4", "testsrc2=s=1920x1080:r=30",
                                      "-preset veryfast", 60),
                         60, 30};
    const LongClip noisy{MakeLongClip("transport_noisy_40M.mp4", "testsrc2=s=1920x1080:r=30",
                                      "-preset veryfast -bf 3 -b:v 40M -maxrate 40M -bufsize 80M",
                                      30, ",noise=alls=24:allf=t+u"),
                         30, 15};
    const std::string uhd =
        MakeLongClip("transport_2160p30.mp4", "testsrc2=s=3840x2160:r=30", "-preset veryfast", 5);
    if (plain.path.empty() || noisy.path.empty() || uhd.empty()) {
        std::fprintf(stderr, "clips not made\n");
        ++*wrong;
        return;
    }
    if (which == "first" || which == "first-cold") {
        ColdRow(plain, "cold seek, 60-s plain 1080p, back to back", false, wrong, mpvWrong,
                withMpv);
        ColdRow(plain, "cold seek, 60-s plain 1080p, 700 ms rest", true, wrong, mpvWrong, withMpv);
        ColdRow(noisy, "cold seek, noisy 40 Mbit/s, back to back", false, wrong, mpvWrong, withMpv);
        ColdRow(noisy, "cold seek, noisy 40 Mbit/s, 700 ms rest", true, wrong, mpvWrong, withMpv);
    }
    if (which == "first" || which == "first-drag") {
        DragRow(noisy, wrong, mpvWrong, withMpv);
    }
    if (which == "first" || which == "first-open") {
        OpenRows(plain.path, "1080p", wrong, withMpv);
        OpenRows(uhd, "2160p", wrong, withMpv);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // No sound card here: the engine's device paces silently, as mpv's --ao=null does (an
    // unset driver would first try every SDL driver, 100 ms inside the first open).
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    const std::string clip =
        argc > 1 && std::strcmp(argv[1], "-") != 0 ? std::string(argv[1]) : MakeClip();
    const std::string part = argc > 2 ? argv[2] : "all";
    std::vector<int> seekThreads;
    for (int i = 3; i < argc; ++i) {
        seekThreads.push_back(std::atoi(argv[i]));
    }
    if (part.compare(0, 5, "first") == 0) {
        // First visits only, on clips of their own.
        const bool withMpv = std::system("command -v mpv >/dev/null 2>&1") == 0;
        if (!seekThreads.empty()) {
            SeekDecodeThreadsOverride() = seekThreads[0];
        }
        std::printf("first visits, %d cores for this process, seek codec threads %d\n",
                    UsableCores(), SeekDecodeThreads());
        int wrong = 0, mpvWrong = 0;
        FirstVisits(part, withMpv, &wrong, &mpvWrong);
        std::printf("frames not reached (wrong or timed out): engine %d, mpv %d\n", wrong,
                    mpvWrong);
        return wrong == 0 ? 0 : 2;
    }
    const bool cold = part == "all" || part == "seeks" || part == "cold";
    const bool seeks = part == "all" || part == "seeks";
    const bool steps = part == "all" || part == "steps";
    if (seekThreads.empty()) {
        seekThreads.push_back(0);
    }
    if (clip.empty()) {
        std::fprintf(stderr, "no clip\n");
        return 1;
    }
    const int cores = UsableCores();
    std::printf("clip %s, %d cores, decode threads %d, seek codec threads %d\n", clip.c_str(),
                cores, VideoDecodeThreads(), SeekDecodeThreads());
    int wrong = 0;

    std::unique_ptr<MpvSide> mpv;
    if (std::system("command -v mpv >/dev/null 2>&1") == 0) {
        mpv = std::make_unique<MpvSide>(clip);
        if (!mpv->ok()) {
            std::printf("mpv did not start; engine figures only\n");
            mpv.reset();
        }
    } else {
        std::printf("mpv not installed; engine figures only\n");
    }

    StepFigures mpvSteps;
    int mpvWrong = 0;
    if (mpv && steps) {
        mpvSteps = MeasureSteps(*mpv, &mpvWrong, "mpv");
    }

    // Decode threads: exact seeks with the cache off, so that every seek decodes; mpv seeks
    // to the same frame just before each.
    std::vector<int> counts = {4, 8};
    if (cores != 4 && cores != 8) {
        counts.push_back(cores);
    }
    for (const int threads : seeks ? counts : std::vector<int>{}) {
        EngineSide e(clip, threads, 0);
        const Paired p = PairedSeeks(e, mpv.get(), 24, &wrong, &mpvWrong);
        char what[64];
        std::snprintf(what, sizeof what, "exact seek, %d threads, no cache", threads);
        Row(what, p.engine, &p.mpv);
    }
    for (const int threads : cold ? seekThreads : std::vector<int>{}) {
        // The cache on but emptied before each seek: no frame of an earlier seek is kept.
        SeekDecodeThreadsOverride() = threads;
        EngineSide e(clip, 0, 512);
        e.emptyCacheBeforeSeek = true;
        const double before = bench::ResidentMB();
        const Paired p = PairedSeeks(e, mpv.get(), 24, &wrong, &mpvWrong, 700);
        char what[64];
        std::snprintf(what, sizeof what, "exact seek, cache on, cold, seek codec %d thr",
                      threads > 0 ? threads : SeekDecodeThreads());
        Row(what, p.engine, &p.mpv);
        // With the cache emptied and freed memory given back, so that the seek codec shows.
        e.player.SetFrameCacheLimit(0);
        e.Settle(300);
        malloc_trim(0);
        const double seeking = bench::ResidentMB();
        // Played for half a second: the seek codec is freed once playback is under way.
        if (!e.PlayAFrame(500)) {
            ++wrong;
        }
        e.player.SetFrameCacheLimit(0);
        e.Settle(300);
        malloc_trim(0);
        std::printf("%-46s %.0f MB before the seeks, %.0f after them, %.0f after playing\n",
                    "  resident memory, cache emptied", before, seeking, bench::ResidentMB());
        SeekDecodeThreadsOverride() = 0;
    }
    if (!seeks && !steps) {
        std::printf("frames not reached (wrong or timed out): engine %d, mpv %d\n", wrong,
                    mpvWrong);
        return wrong == 0 ? 0 : 2;
    }
    if (seeks) {
        EngineSide e(clip, 0, 512);
        const Paired cached = PairedSeeks(e, mpv.get(), 24, &wrong, &mpvWrong, 700);
        Row("exact seek, default threads, cache on", cached.engine, &cached.mpv);
    }
    if (seeks) {
        EngineSide e(clip, 0, 512);
        const Paired scrubs = PairedScrubs(e, mpv.get(), &wrong, &mpvWrong);
        Row("scrub 0.2 s steps every 30 ms, last call", scrubs.engine, &scrubs.mpv);
    }
    mpv.reset();
    if (!steps) {
        std::printf("frames not reached (wrong or timed out): engine %d, mpv %d\n", wrong,
                    mpvWrong);
        return wrong == 0 ? 0 : 2;
    }

    {
        EngineSide e(clip, 0, 512);
        const StepFigures f = MeasureSteps(e, &wrong, "engine");
        Row("step back inside a GOP, right after a seek", f.inside, &mpvSteps.inside);
        Row("step back from a key frame, right after seek", f.key, &mpvSteps.key);
        Row("step back from a key frame, paused 600 ms", f.keySettled, &mpvSteps.keySettled);
        Row("step forward after a seek", f.forward, &mpvSteps.forward);
        Row("step forward after a step back", f.forwardAfterBack, &mpvSteps.forwardAfterBack);
        std::printf("%-46s engine p50 %.1f  p95 %.1f  max %.1f ms (n=%zu)",
                    "step forward every 100 ms", f.forwardSpaced.median(),
                    f.forwardSpaced.pct(0.95), f.forwardSpaced.pct(1.0), f.forwardSpaced.v.size());
        if (!mpvSteps.forwardSpaced.v.empty()) {
            std::printf("   mpv p50 %.1f  p95 %.1f", mpvSteps.forwardSpaced.median(),
                        mpvSteps.forwardSpaced.pct(0.95));
        }
        std::printf("\n");
    }

    {
        // Play after a seek and 600 ms paused (idle work done): the first new frame.
        EngineSide e(clip, 0, 512);
        Stats play;
        for (const int f : {45, 100, 170, 215, 290, 40, 130, 260}) {
            e.Seek(FrameTime(f));
            e.WaitFrame(f, Clock::now());
            e.Settle(600);
            const auto t0 = Clock::now();
            e.player.Play();
            const double ms = e.WaitFrame(f + 1, t0);
            ms < 0 ? ++wrong : (play.add(ms), 0);
            e.player.Pause();
            e.Settle(300);
        }
        Row("play after a paused seek, first new frame", play, nullptr);
    }

    {
        // Steps back 100 ms apart from frame 335 down across the key frames at 300 and 240.
        EngineSide e(clip, 0, 512);
        int at = 335;
        e.player.GoVideoTime(0, FrameTime(at));
        e.WaitFrame(at, Clock::now());
        Stats steps;
        for (int i = 0; i < 120; ++i) {
            const auto t0 = Clock::now();
            e.player.GoPrevFrame();
            const double ms = e.WaitFrame(--at, t0);
            ms < 0 ? ++wrong : (steps.add(ms), 0);
            const double left = 100 - MsSince(t0);
            if (left > 0) {
                e.Settle(left);
            }
        }
        std::printf("%-46s engine p50 %.1f  p95 %.1f  max %.1f ms (n=%zu)\n",
                    "step back every 100 ms across key frames", steps.median(), steps.pct(0.95),
                    steps.pct(1.0), steps.v.size());
    }

    {
        // Holding step back: a call every 33 ms for 4 s from frame 335.
        EngineSide e(clip, 0, 512);
        const int from = 335;
        e.player.GoVideoTime(0, FrameTime(from));
        e.WaitFrame(from, Clock::now());
        const int shownBefore = e.Shown();
        const auto t0 = Clock::now();
        const int calls = 120;
        for (int i = 0; i < calls; ++i) {
            e.player.GoPrevFrame();
            const double next = (i + 1) * 33.0 - MsSince(t0);
            if (next > 0) {
                e.Settle(next);
            }
        }
        const double endMs = e.WaitFrame(from - calls, t0, 10000);
        const int shown = e.Shown() - shownBefore;
        const double seconds = (endMs > 0 ? endMs : MsSince(t0)) / 1000.0;
        if (endMs < 0) {
            ++wrong;
        }
        std::printf(
            "%-46s engine %.1f frames shown per second (%d shown for %d calls in %.2f s; "
            "lands on %d, wanted %d)\n",
            "holding step back (a call every 33 ms)", shown / seconds, shown, calls, seconds,
            e.LastFrame(), from - calls);
    }

    std::printf("frames not reached (wrong or timed out): engine %d, mpv %d\n", wrong, mpvWrong);
    return wrong == 0 ? 0 : 2;
}
