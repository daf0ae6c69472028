// A paused player's cost: CPU milliseconds per second and thread wakes per second while a
// player sits paused in a host's blocking Qt event loop, for the ways a player can be made and
// paused (by the host or by the end of the programme; effects on, window mode, SDL's disk
// driver in place of the dummy pacer), each thread that ran or woke listed with what it did.
// The host thread is counted apart: it runs the bench's one timer and its reads of /proc.
// Then, if mpv is installed, mpv paused on the same clip, its whole process measured from /proc
// over the same time.
//
// Usage: idle_bench [SECONDS]   (default 5; run under xvfb-run for the window mode)
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "VelaPlayer.h"
#include "support/ThreadActivity.h"

namespace {

// Runs the host's event loop, blocking between events, until `done` holds or `ms` pass.
bool RunUntil(const std::function<bool()>& done, int ms) {
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done()) {
            loop.quit();
        }
    });
    poll.start(20);
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    if (!done()) {
        loop.exec();
    }
    return done();
}

// Sleeps in the host's event loop for `ms` with a single timer: the host thread wakes once.
void Idle(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

struct Figures {
    double cpuMsPerSecond = 0;
    double wakesPerSecond = 0;
};

double CpuMs(const ThreadActivity& a) {
    return a.cpuNs >= 0 ? a.cpuNs / 1e6 : a.ticks * 1000.0 / ClockTicksPerSecond();
}

// The totals over the threads for which `take` holds.
Figures Sum(const std::map<int, ThreadActivity>& delta, double seconds,
            const std::function<bool(int)>& take) {
    Figures f;
    for (const auto& kv : delta) {
        if (take(kv.first)) {
            f.cpuMsPerSecond += CpuMs(kv.second) / seconds;
            f.wakesPerSecond += kv.second.switches / seconds;
        }
    }
    return f;
}

void ListBusy(const std::map<int, ThreadActivity>& delta, int hostTid) {
    for (const auto& kv : delta) {
        const ThreadActivity& a = kv.second;
        if (a.switches > 0 || a.ticks > 0 || CpuMs(a) >= 0.05) {
            std::printf("    %7d %-16s %8.2f CPU ms %6lld wakes%s\n", kv.first, a.name.c_str(),
                        CpuMs(a), a.switches, kv.first == hostTid ? "  (host thread)" : "");
        }
    }
}

struct Mode {
    const char* name;
    bool window;
    bool effects;
    const char* driver;  // SDL_AUDIODRIVER
    bool toTheEnd;       // paused by the end of a short programme, not by the host
};

bool Measure(const Mode& m, const std::string& clip, int seconds) {
    setenv("SDL_AUDIODRIVER", m.driver, 1);
    const std::string disk = "/tmp/idle_bench_" + std::to_string(getpid()) + ".raw";
    setenv("SDL_DISKAUDIOFILE", disk.c_str(), 1);
    VelaPlayer* p = CreateVideo(false, m.window, false, m.effects);
    int frames = 0;
    bool playing = false, paused = false, ended = false;
    // Each clock tick shows a frame and reports the time, in every mode.
    QObject::connect(p, &VelaPlayer::sigTimeUpdate,
                     [&](int, const QString&, const QString&) { ++frames; });
    QObject::connect(p, &VelaPlayer::sigPlay, [&] { playing = true; });
    QObject::connect(p, &VelaPlayer::sigPause, [&](const QString&) { paused = true; });
    QObject::connect(p, &VelaPlayer::sigAudioTime, [&](const QString&) { ended = true; });
    bool ok = p->AppendVideo(QString::fromStdString(clip), "0", m.toTheEnd ? "1" : "30") &&
              RunUntil([&] { return playing && frames > 10; }, 10000);
    if (ok && m.toTheEnd) {
        ok = RunUntil([&] { return ended && paused; }, 5000);
    } else if (ok) {
        p->Pause();
        ok = RunUntil([&] { return paused; }, 5000);
    }
    if (!ok) {
        std::printf("%-26s did not play\n", m.name);
        p->Release();
        std::remove(disk.c_str());
        return false;
    }
    Idle(500);  // let the last tick and the device settle
    const auto before = SnapshotThreads();
    Idle(seconds * 1000);
    const auto after = SnapshotThreads();
    const auto delta = ThreadDelta(before, after);
    const int host = static_cast<int>(gettid());
    const Figures threads = Sum(delta, seconds, [&](int tid) { return tid != host; });
    const Figures hostOnly = Sum(delta, seconds, [&](int tid) { return tid == host; });
    std::printf("%-26s %7.3f CPU ms/s %6.1f wakes/s | host thread %6.3f ms/s %4.1f wakes/s\n",
                m.name, threads.cpuMsPerSecond, threads.wakesPerSecond, hostOnly.cpuMsPerSecond,
                hostOnly.wakesPerSecond);
    ListBusy(delta, host);

    // Playing afterwards still plays.
    const int pausedFrames = frames;
    p->Play();
    const bool resumed = RunUntil([&] { return frames > pausedFrames + 10; }, 5000);
    std::printf("    resumed: %s\n", resumed ? "time reports go on" : "NO FRAMES AFTER PLAY");
    p->Release();
    std::remove(disk.c_str());
    return resumed;
}

// mpv paused on the clip, measured over `seconds` after a second to settle.
void MeasureMpv(const std::string& clip, int seconds) {
    if (system("command -v mpv > /dev/null 2>&1") != 0) {
        std::printf("mpv: not installed\n");
        return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execlp("mpv", "mpv", "--pause", "--vo=null", "--ao=null", "--no-config", "--really-quiet",
               clip.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    usleep(1500 * 1000);
    // Its process CPU clock, where the kernel gives it; else the threads' ticks.
    clockid_t clock;
    const bool haveClock = clock_getcpuclockid(pid, &clock) == 0;
    auto processNs = [&]() -> long long {
        timespec ts;
        if (!haveClock || clock_gettime(clock, &ts) != 0) {
            return -1;
        }
        return static_cast<long long>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    };
    const auto before = SnapshotThreads(pid);
    const long long ns0 = processNs();
    usleep(static_cast<useconds_t>(seconds) * 1000 * 1000);
    const long long ns1 = processNs();
    const auto after = SnapshotThreads(pid);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    if (after.empty()) {
        std::printf("mpv: did not run\n");
        return;
    }
    const auto delta = ThreadDelta(before, after);
    Figures f = Sum(delta, seconds, [](int) { return true; });
    if (ns0 >= 0 && ns1 >= 0) {
        f.cpuMsPerSecond = (ns1 - ns0) / 1e6 / seconds;
    }
    std::printf("%-26s %7.3f CPU ms/s %6.1f wakes/s (whole process, %zu threads)\n",
                "mpv --pause, null outputs", f.cpuMsPerSecond, f.wakesPerSecond, after.size());
    ListBusy(delta, -1);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const char* dir = std::getenv("VELA_TEST_CLIPS");
    const std::string clip = std::string(dir ? dir : VELA_DEFAULT_CLIPS) + "/h264_aac.mp4";
    std::printf("paused for %d s on %s\n", seconds, clip.c_str());
    const Mode modes[] = {
        {"paused, dummy pacer", false, false, "dummy", false},
        {"paused, effects on", false, true, "dummy", false},
        {"programme ended (reset)", false, false, "dummy", true},
        {"paused, window mode", true, false, "dummy", false},
        {"paused, SDL disk driver", false, false, "disk", false},
    };
    bool ok = true;
    for (const Mode& m : modes) {
        ok = Measure(m, clip, seconds) && ok;
    }
    MeasureMpv(clip, seconds);
    return ok ? 0 : 1;
}
