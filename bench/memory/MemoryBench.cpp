// Memory against mpv for the same work, each side a process of its own: the peak resident memory
// the kernel counted for it (wait4's ru_maxrss; for several mpv processes, their sum) and the most
// threads it had at once (its /proc task list, read every 5 ms).
//
//   memory_bench [all|play|thousand|four]   (clips are made with ffmpeg in the working folder)
//
// play: one 1080p30 clip played for 10 s (mpv --vo=null --ao=null --length=10).
// thousand: a timeline of 1,000 distinct files of 0.2 s, every other one 1080p, the rest 64x48,
//   played across ten cuts from entry 500 and sought into; mpv plays the same timeline as an
//   EDL from the same place for two seconds.
// four: four players at once, each playing the 1080p clip for 10 s; mpv: four processes.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "player/Player.h"

namespace {

using bench::CountEntries;
using bench::Idle;
using bench::kFfmpeg;
using bench::Run;
using bench::WaitFor;

class Owner : public bench::QuietOwner {
public:
    void OnCacheFrame(VelaAVFrameWrap) override { ++frames; }
    std::atomic<int> frames{0};
};

std::string Clip1080() {
    return bench::MakeOnce("memory_1080p30.mp4",
                           "-f lavfi -i testsrc2=s=1920x1080:r=30:d=12 -f lavfi -i "
                           "sine=frequency=440:sample_rate=48000:duration=12 -c:v libx264 "
                           "-preset veryfast -pix_fmt yuv420p -g 60 -keyint_min 60 "
                           "-sc_threshold 0 -c:a aac -b:a 96k");
}

std::string Entry(const std::string& dir, int i) {
    char name[48];
    std::snprintf(name, sizeof name, "/%s_%04d.mp4", i % 2 ? "sd" : "hd", i / 2);
    return dir + name;
}

// 500 files of 1080p and 500 of 64x48, 0.2 s each with sound.
std::string ThousandFiles() {
    const std::string dir = "memory_thousand";
    if (CountEntries(dir) >= 1000) {
        return dir;
    }
    for (const char* kind : {"hd", "sd"}) {
        const std::string size = std::strcmp(kind, "hd") == 0 ? "1920x1080" : "64x48";
        if (!Run("mkdir -p " + dir + " && " + kFfmpeg + "-f lavfi -i testsrc2=s=" + size +
                 ":r=25:d=100 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=100"
                 " -c:v libx264 -preset ultrafast -pix_fmt yuv420p"
                 " -force_key_frames 'expr:gte(t,n_forced*0.2)' -c:a aac -b:a 32k -f segment"
                 " -segment_time 0.2 -reset_timestamps 1 '" +
                 dir + "/" + kind + "_%04d.mp4'")) {
            return "";
        }
    }
    return CountEntries(dir) >= 1000 ? dir : "";
}

// ---- The engine's side, in the child process ----

int PlayFor(const std::vector<std::string>& clips, int players, double seconds) {
    std::vector<std::unique_ptr<Player>> p;
    std::vector<std::unique_ptr<Owner>> o;
    for (int i = 0; i < players; ++i) {
        p.push_back(std::make_unique<Player>());
        o.push_back(std::make_unique<Owner>());
        p.back()->Init(o.back().get(), false, false, true);
        for (const std::string& c : clips) {
            p.back()->AppendVideo(c.c_str(), 0, 12);
        }
        p.back()->Play();
    }
    Idle(seconds);
    int frames = 0;
    for (int i = 0; i < players; ++i) {
        frames += o[i]->frames;
        p[i]->Shutdown();
    }
    std::fprintf(stderr, "  engine: %d frames handed on\n", frames);
    return frames > 0 ? 0 : 1;
}

int Thousand(const std::string& dir) {
    Player player;
    Owner owner;
    player.Init(&owner, false, false, true);
    player.Pause();
    for (int i = 0; i < 1000; ++i) {
        player.AppendVideo(Entry(dir, i).c_str(), 0, 0.2);
    }
    player.SetTotalProgress(100.0);
    player.Play();
    WaitFor([&] { return player.GetCurrentIndex() >= 510; }, 20);
    const int reached = player.GetCurrentIndex();
    player.SetTotalProgress(20.1);
    Idle(1.0);
    std::fprintf(stderr, "  engine: played from entry 500 to %d, sought to entry %d\n", reached,
                 player.GetCurrentIndex());
    player.Shutdown();
    return reached >= 505 ? 0 : 1;
}

// ---- Measuring processes ----

struct Usage {
    long peakKb = 0;
    int threads = 0;
    bool ok = true;
};

int Threads(pid_t pid) {
    return CountEntries("/proc/" + std::to_string(pid) + "/task");
}

// Runs every command at once (each split on spaces, no shell) and waits for all: the sum of
// their peak resident memory and of their threads sampled together.
Usage Measure(const std::vector<std::vector<std::string>>& commands) {
    std::vector<pid_t> pids;
    for (const auto& c : commands) {
        const pid_t pid = fork();
        if (pid == 0) {
            std::vector<char*> argv;
            for (const std::string& a : c) {
                argv.push_back(const_cast<char*>(a.c_str()));
            }
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        pids.push_back(pid);
    }
    Usage u;
    std::vector<bool> done(pids.size(), false);
    for (size_t left = pids.size(); left > 0;) {
        int threads = 0;
        for (size_t i = 0; i < pids.size(); ++i) {
            if (done[i]) {
                continue;
            }
            threads += std::max(0, Threads(pids[i]));
            int status = 0;
            rusage r{};
            if (wait4(pids[i], &status, WNOHANG, &r) == pids[i]) {
                done[i] = true;
                --left;
                u.peakKb += r.ru_maxrss;
                u.ok = u.ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
            }
        }
        u.threads = std::max(u.threads, threads);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return u;
}

void Row(const char* what, const Usage& engine, const Usage& mpv) {
    std::printf("%-40s engine %5.0f MB, %3d threads%s", what, engine.peakKb / 1024.0,
                engine.threads, engine.ok ? "" : " (failed)");
    if (mpv.peakKb > 0) {
        std::printf("   mpv %5.0f MB, %3d threads   ratio %.2f", mpv.peakKb / 1024.0, mpv.threads,
                    static_cast<double>(engine.peakKb) / mpv.peakKb);
    }
    std::printf("\n");
    std::fflush(stdout);
}

std::vector<std::string> Mpv(std::vector<std::string> extra, const std::string& file) {
    std::vector<std::string> c = {"mpv", "--no-config", "--really-quiet", "--vo=null", "--ao=null"};
    c.insert(c.end(), extra.begin(), extra.end());
    c.push_back(file);
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    if (argc > 2 && std::strcmp(argv[1], "child") == 0) {
        const std::string what = argv[2];
        const std::string arg = argc > 3 ? argv[3] : "";
        if (what == "play") {
            return PlayFor({arg}, 1, 10);
        }
        if (what == "four") {
            return PlayFor({arg}, 4, 10);
        }
        if (what == "thousand") {
            return Thousand(arg);
        }
        return 2;
    }
    const std::string part = argc > 1 ? argv[1] : "all";
    const bool withMpv = std::system("command -v mpv >/dev/null 2>&1") == 0;
    const std::string self = "/proc/self/exe";
    char exe[4096];
    const ssize_t n = readlink(self.c_str(), exe, sizeof exe - 1);
    if (n <= 0) {
        return 1;
    }
    exe[n] = 0;
    const Usage none;
    bool ok = true;
    if (part == "all" || part == "play" || part == "four") {
        const std::string clip = Clip1080();
        if (clip.empty()) {
            std::fprintf(stderr, "no clip\n");
            return 1;
        }
        if (part != "four") {
            const Usage e = Measure({{exe, "child", "play", clip}});
            const Usage m = withMpv ? Measure({Mpv({"--length=10"}, clip)}) : none;
            Row("one 1080p30 clip played for 10 s", e, m);
            ok = ok && e.ok;
        }
        if (part != "play") {
            const Usage e = Measure({{exe, "child", "four", clip}});
            const std::vector<std::string> one = Mpv({"--length=10"}, clip);
            const Usage m = withMpv ? Measure({one, one, one, one}) : none;
            Row("four players at once, 10 s each", e, m);
            ok = ok && e.ok;
        }
    }
    if (part == "all" || part == "thousand") {
        const std::string dir = ThousandFiles();
        if (dir.empty()) {
            std::fprintf(stderr, "no files\n");
            return 1;
        }
        const std::string edl = dir + ".edl";
        {
            std::ofstream out(edl);
            out << "# mpv EDL v0\n";
            for (int i = 0; i < 1000; ++i) {
                out << Entry(dir, i) << ",0,0.2\n";
            }
        }
        const Usage e = Measure({{exe, "child", "thousand", dir}});
        const Usage m = withMpv ? Measure({Mpv({"--start=100", "--end=102"}, edl)}) : none;
        Row("1,000 distinct files (half 1080p)", e, m);
        ok = ok && e.ok;
    }
    return ok ? 0 : 2;
}
