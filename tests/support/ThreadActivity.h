#pragma once

// What each thread of a process has done, from /proc: CPU time (utime + stime, in clock ticks,
// and in nanoseconds from the thread's CPU clock where the kernel gives it) and how often it went
// to sleep (voluntary context switches, so every wake of a sleeping thread counts one; being
// preempted while running, as on a loaded machine, is not a wake and shows in the CPU time).
// Two snapshots give what each thread did in between.

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

struct ThreadActivity {
    std::string name;
    long long ticks = 0;     // utime + stime
    long long switches = 0;  // voluntary context switches: times it slept
    long long cpuNs = -1;    // the thread's CPU clock; -1 where it cannot be read
};

// The CPU clock of thread `tid` (Linux encodes a thread's clock id from its id), in ns.
inline long long ThreadCpuNs(int tid) {
    const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 2 | 4);
    timespec ts;
    if (clock_gettime(clock, &ts) != 0) {
        return -1;
    }
    return static_cast<long long>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Every thread of process `pid` (0: this process), by thread id.
inline std::map<int, ThreadActivity> SnapshotThreads(int pid = 0) {
    std::map<int, ThreadActivity> out;
    const std::string base = pid > 0 ? "/proc/" + std::to_string(pid) : "/proc/self";
    DIR* dir = opendir((base + "/task").c_str());
    if (!dir) {
        return out;
    }
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') {
            continue;
        }
        const int tid = std::atoi(e->d_name);
        const std::string task = base + "/task/" + e->d_name;
        ThreadActivity a;
        if (FILE* f = std::fopen((task + "/stat").c_str(), "r")) {
            char line[1024] = {};
            if (std::fgets(line, sizeof line, f)) {
                // pid (comm) state ppid ... : utime and stime are fields 14 and 15; comm may
                // hold spaces and parentheses, so the fields are counted after its last ')'.
                const char* open = std::strchr(line, '(');
                const char* close = std::strrchr(line, ')');
                if (open && close && close > open) {
                    a.name.assign(open + 1, close);
                    long long utime = 0, stime = 0;
                    if (std::sscanf(close + 2,
                                    "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lld %lld", &utime,
                                    &stime) == 2) {
                        a.ticks = utime + stime;
                    }
                }
            }
            std::fclose(f);
        } else {
            continue;  // the thread has just ended
        }
        if (FILE* f = std::fopen((task + "/status").c_str(), "r")) {
            char line[256];
            while (std::fgets(line, sizeof line, f)) {
                long long n = 0;
                if (std::sscanf(line, "voluntary_ctxt_switches: %lld", &n) == 1) {
                    a.switches += n;
                }
            }
            std::fclose(f);
        }
        a.cpuNs = ThreadCpuNs(tid);
        out[tid] = a;
    }
    closedir(dir);
    return out;
}

// What each thread present in `after` did since `before` (a thread new in `after` counts from
// zero).
inline std::map<int, ThreadActivity> ThreadDelta(const std::map<int, ThreadActivity>& before,
                                                 const std::map<int, ThreadActivity>& after) {
    std::map<int, ThreadActivity> out;
    for (const auto& kv : after) {
        ThreadActivity d = kv.second;
        auto it = before.find(kv.first);
        if (it != before.end()) {
            d.ticks -= it->second.ticks;
            d.switches -= it->second.switches;
            d.cpuNs = d.cpuNs >= 0 && it->second.cpuNs >= 0 ? d.cpuNs - it->second.cpuNs : -1;
        }
        out[kv.first] = d;
    }
    return out;
}

inline long ClockTicksPerSecond() {
    const long hz = sysconf(_SC_CLK_TCK);
    return hz > 0 ? hz : 100;
}
