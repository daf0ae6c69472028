#pragma once

// What the benchmarks share: the clock, the process's own figures from /proc, waiting with the
// engine's calls to this thread run, clips made once with the ffmpeg tool, and an engine owner
// that takes no notice of any report (a bench overrides those it counts).

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "common/IPlayerCallback.h"
#include "platform/Platform.h"

namespace bench {

// Seconds on the engine's monotonic clock.
inline double Now() {
    return platform::Now100ns() / 1e7;
}

// A field of /proc/self/status in its own unit (kB for memory); -1 when it is not there.
inline long ProcStatus(const char* field) {
    std::ifstream in("/proc/self/status");
    const std::string key = std::string(field) + ":";
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, key.size(), key) == 0) {
            return std::atol(line.c_str() + key.size());
        }
    }
    return -1;
}
// Resident memory now, in MB.
inline double ResidentMB() {
    return ProcStatus("VmRSS") / 1024.0;
}
// The most resident memory so far, in kB.
inline long PeakResidentKb() {
    return ProcStatus("VmHWM");
}
inline long Threads() {
    return ProcStatus("Threads");
}

// Entries of a folder, without "." and ".." (-2 when it cannot be read).
inline int CountEntries(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    int n = 0;
    if (d) {
        while (readdir(d)) {
            ++n;
        }
        closedir(d);
    }
    return n - 2;
}

// Waits until `done` holds (false when `seconds` pass first), in alertable sleeps, so the
// engine's calls to this thread run meanwhile.
inline bool WaitFor(const std::function<bool()>& done, double seconds) {
    const double end = Now() + seconds;
    while (!done()) {
        if (Now() > end) {
            return false;
        }
        platform::SleepAlertable(2);
    }
    return true;
}
// Waits `seconds` with the engine's calls to this thread run.
inline void Idle(double seconds) {
    WaitFor([] { return false; }, seconds);
}

inline bool Run(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

// The ffmpeg tool, quiet, overwriting its outputs and reading nothing from the terminal.
constexpr const char* kFfmpeg = "ffmpeg -hide_banner -loglevel error -nostdin -y ";

// Makes `path` with ffmpeg and `arguments` (its inputs and settings; the path is added last)
// unless it is there already. The path, or "" when ffmpeg failed.
inline std::string MakeOnce(const std::string& path, const std::string& arguments) {
    if (access(path.c_str(), R_OK) == 0) {
        return path;
    }
    std::fprintf(stderr, "making %s with ffmpeg...\n", path.c_str());
    return Run(std::string(kFfmpeg) + arguments + " " + path) ? path : "";
}

// Takes no notice of any report.
class QuietOwner : public IPlayerCallback {
public:
    void OnLoadMetaData(Player*, int) override {}
    void OnPlay(Player*) override {}
    void OnPause(Player*) override {}
    void OnTimeUpdate(Player*) override {}
    void OnSeekTimeUpdate(Player*, bool) override {}
    void OnAudioTime(double) override {}
    void OnCacheFrame(VelaAVFrameWrap) override {}
    void OnShowFrame() override {}
};

}  // namespace bench
